// Unicode normalisation form NFC, for text that must compare equal however it was typed: an
// author's name that signatures cover, a wormhole code that both sides turn into the same
// password.
#pragma once

#include <string>
#include <string_view>

namespace cedar::text {

// `text` in NFC. Text that is not valid UTF-8 (text/utf8.h) is refused with
// std::invalid_argument "Text is not valid UTF-8". U+0000 is kept like any other character.
std::string normalize_nfc(std::string_view text);

}  // namespace cedar::text
