// JSON on one line with a space after every "," and ":" ({"a": [1, 2]}), members in their
// stored order, non-ASCII characters as \u escapes (or, when asked, as themselves), and
// numbers as nlohmann writes them (a floating-point number always with a fraction or an
// exponent, so 3.0 stays "3.0"). Invalid UTF-8 in a text is replaced rather than failing the
// whole output.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace cedar::status {

enum class NonAscii { escaped, as_is };

std::string dump_json_spaced(const nlohmann::ordered_json& value, NonAscii non_ascii = NonAscii::escaped);

}  // namespace cedar::status
