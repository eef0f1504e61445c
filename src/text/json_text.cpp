/*
 * Turns an ordered JSON value into text, either on one line or indented by four spaces a level.
 * Both public functions go through `write`, whose `Writer` walks the value recursively, appends to
 * a single string and finally moves it out. Objects and arrays share one routine for brackets,
 * commas and line breaks. Keys and string values share another, which decodes UTF-8 and escapes
 * each character.
 */
#include "text/json_text.h"

#include "text/utf8.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string_view>

namespace cedar::text {

namespace {

using ojson = nlohmann::ordered_json;

class Writer {
public:
    // `indent_step` 0 is the spaced layout.
    Writer(JsonTextOptions options, int indent_step) : options_(options), indent_step_(indent_step) {}

    void value(const ojson& value, int depth) {
        switch (value.type()) {
            case ojson::value_t::object:
                container(value, depth, '{', '}', [&](const auto& item) {
                    string(item.key());
                    out_ += ": ";
                    this->value(item.value(), depth + 1);
                });
                break;
            case ojson::value_t::array:
                container(value, depth, '[', ']', [&](const auto& item) { this->value(item.value(), depth + 1); });
                break;
            case ojson::value_t::string:
                string(value.get_ref<const std::string&>());
                break;
            default:
                // Numbers, booleans and null hold no text to escape and no layout, so nlohmann's
                // own form serves; it writes a non-finite number as null.
                out_ += value.dump();
                break;
        }
    }

    std::string take() { return std::move(out_); }

private:
    template <class WriteItem>
    void container(const ojson& value, int depth, char open, char close, WriteItem write_item) {
        out_ += open;
        // Returning before any line break keeps an empty container as {} or [] in the indented
        // layout too.
        if (value.empty()) {
            out_ += close;
            return;
        }
        bool first = true;
        for (const auto& item : value.items()) {
            if (!first) {
                out_ += indent_step_ == 0 ? ", " : ",";
            }
            first = false;
            new_line(depth + 1);
            write_item(item);
        }
        // The closing bracket lines up with the line that opened the container, one level left of
        // its items.
        new_line(depth);
        out_ += close;
    }

    void new_line(int depth) {
        if (indent_step_ != 0) {
            out_ += '\n';
            out_.append(static_cast<std::size_t>(depth * indent_step_), ' ');
        }
    }

    void string(std::string_view text) {
        out_ += '"';
        for (std::size_t i = 0; i < text.size();) {
            const auto step = decode_utf8(text, i);
            if (step.valid) {
                code_point(step.code_point, text.substr(i, step.length));
            } else if (options_.invalid_utf8 == InvalidUtf8::refuse) {
                throw std::invalid_argument("JSON text of a string that is not valid UTF-8");
            } else {
                code_point(U'\uFFFD', "\xEF\xBF\xBD");
            }
            // Invalid input advances by the decoder's length too, so that length must never be
            // zero or the loop would not end.
            i += step.length;
        }
        out_ += '"';
    }

    // `bytes` is the character's UTF-8 form.
    void code_point(char32_t c, std::string_view bytes) {
        // The quote and backslash must be caught here, since the range test below would pass them
        // through bare.
        switch (c) {
            case '"': out_ += "\\\""; return;
            case '\\': out_ += "\\\\"; return;
            case '\n': out_ += "\\n"; return;
            case '\r': out_ += "\\r"; return;
            case '\t': out_ += "\\t"; return;
            case '\b': out_ += "\\b"; return;
            case '\f': out_ += "\\f"; return;
            default: break;
        }
        // DEL (0x7F) counts as non-ASCII here; control characters below 0x20 are escaped under
        // either option.
        if (c >= 0x20 && (c < 0x7F || options_.non_ascii == NonAscii::as_is)) {
            out_ += bytes;
        } else if (c < 0x10000) {
            out_ += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            const char32_t v = c - 0x10000;
            out_ += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                                static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        }
    }

    JsonTextOptions options_;
    int indent_step_;
    std::string out_;
};

std::string write(const ojson& value, JsonTextOptions options, int indent_step) {
    Writer writer(options, indent_step);
    writer.value(value, 0);
    return writer.take();
}

}  // namespace

std::string json_text_spaced(const ojson& value, JsonTextOptions options) { return write(value, options, 0); }

std::string json_text_indented(const ojson& value, JsonTextOptions options) { return write(value, options, 4); }

}  // namespace cedar::text
