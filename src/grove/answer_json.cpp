#include "grove/answer_json.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace cedar::grove {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto start = out.size();
    out += '"';
    // Runs of characters that need no escape are appended whole.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            continue;
        }
        if (c >= 0x80) {
            // Beyond ASCII the text must be checked as UTF-8: dump() does that, and the few
            // such strings (names) are not worth a second implementation.
            out.resize(start);
            out += nlohmann::json(std::string(text)).dump();
            return;
        }
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
        }
    }
    out.append(text.substr(run));
    out += '"';
}

void append_json_value(std::string& out, std::string_view text) {
    // Checked without building the value: only its text is needed.
    if (!nlohmann::json::accept(text)) {
        throw std::runtime_error("a stored value is not JSON");
    }
    out += text;
}

}  // namespace cedar::grove
