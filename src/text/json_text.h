// JSON text in the two layouts this system writes, byte for byte:
//
// - spaced: one line, ", " between items and ": " after a key ({"a": [1, 2]}); the on-grid
//   snapshot metadata, the HTTP API's bodies and the status stream;
// - indented: 4 spaces per level, one item per line, ": " after a key, "{}" and "[]" for empty
//   containers; what the command line prints.
//
// In both, members keep their stored order, strings escape '"', '\' and the control characters
// (\b \f \n \r \t, others as \u00XX), and numbers, true, false and null are written as nlohmann
// writes them (a floating-point number always with a fraction or an exponent, so 3.0 stays
// "3.0"). Escapes use lower-case hex digits, with UTF-16 surrogate pairs beyond U+FFFF.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace cedar::text {

// Characters outside ASCII (U+007F and above) as \u escapes, or as their own UTF-8 bytes.
enum class NonAscii { escaped, as_is };

// A string that is not valid UTF-8 (text/utf8.h): each invalid part becomes U+FFFD, or the
// whole output is refused with std::invalid_argument. Replacing suits what is shown or
// reported (a path whose name is not UTF-8 still appears); refusing suits text that another
// participant must read back exactly.
enum class InvalidUtf8 { replace, refuse };

struct JsonTextOptions {
    NonAscii non_ascii = NonAscii::escaped;
    InvalidUtf8 invalid_utf8 = InvalidUtf8::replace;
};

std::string json_text_spaced(const nlohmann::ordered_json& value, JsonTextOptions options = {});
std::string json_text_indented(const nlohmann::ordered_json& value, JsonTextOptions options = {});

}  // namespace cedar::text
