// UTF-8 as every layer accepts it: the shortest encoding of each Unicode scalar value, so no
// overlong forms, no encoded surrogates and nothing above U+10FFFF. Names, relpaths and JSON
// text are all checked here, so what one layer accepts another can read back as the same text.
//
// Pure text work. Normal form NFC is in text/nfc.h; a general-category check stays with the
// one caller that needs it (folder names).
#pragma once

#include <cstddef>
#include <string_view>

namespace cedar::text {

// One step through a text: the scalar value at a position, or the bytes there that are not one.
struct Utf8Step {
    // The scalar value read; meaningful only when `valid`.
    char32_t code_point = 0;
    // The bytes read (at least 1). When not `valid`: the longest start of a sequence that could
    // still have been valid, which one replacement character stands for (so a sequence cut
    // short counts once, and a byte that cannot continue it is read again as a new start).
    std::size_t length = 1;
    bool valid = false;
};

// The step at `position`, which is below text.size().
Utf8Step decode_utf8(std::string_view text, std::size_t position);

// Whether every byte of `text` belongs to a valid sequence. The empty text and U+0000 are valid.
bool is_valid_utf8(std::string_view text);

}  // namespace cedar::text
