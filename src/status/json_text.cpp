/*
 * Writes objects and arrays by recursion, because nlohmann's one-line `dump` puts no space after
 * separators; keys and scalars still go through `dump`. The recursion goes as deep as the value is
 * nested.
 */
#include "status/json_text.h"

namespace cedar::status {

namespace {

// Indent -1 selects one-line output, and the `replace` handler substitutes U+FFFD for invalid
// UTF-8 where the default would throw.
std::string dump_scalar(const nlohmann::ordered_json& value, NonAscii non_ascii) {
    return value.dump(-1, ' ', non_ascii == NonAscii::escaped, nlohmann::ordered_json::error_handler_t::replace);
}

void append(std::string& out, const nlohmann::ordered_json& value, NonAscii non_ascii) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            // The key converts to a JSON string here, which gives it quotes and the same escaping
            // as values.
            out += dump_scalar(key, non_ascii);
            out += ": ";
            append(out, member, non_ascii);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            append(out, element, non_ascii);
        }
        out += ']';
    } else {
        out += dump_scalar(value, non_ascii);
    }
}

}  // namespace

std::string dump_json_spaced(const nlohmann::ordered_json& value, NonAscii non_ascii) {
    std::string out;
    append(out, value, non_ascii);
    return out;
}

}  // namespace cedar::status
