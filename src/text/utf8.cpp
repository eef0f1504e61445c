#include "text/utf8.h"

namespace cedar::text {

namespace {

bool continues(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Utf8Step decode_utf8(std::string_view text, std::size_t position) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[position + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    // The lead byte gives the length and the range of the second byte: narrower after E0, ED,
    // F0 and F4, which is what rules out overlong forms, surrogates and values above U+10FFFF
    // without decoding them first.
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {0, 1, false};
    }
    char32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if (position + k >= text.size()) {
            return {0, k, false};
        }
        const unsigned char next = byte(k);
        const bool fits = k == 1 ? next >= second_low && next <= second_high : continues(next);
        if (!fits) {
            return {0, k, false};
        }
        code = (code << 6) | (next & 0x3F);
    }
    return {code, length, true};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto step = decode_utf8(text, i);
        if (!step.valid) {
            return false;
        }
        i += step.length;
    }
    return true;
}

}  // namespace cedar::text
