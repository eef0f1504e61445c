// The word list of wormhole codes: 256 two-syllable ("even") and 256 three-syllable ("odd")
// words, indexed by a byte, all lowercase. The table is compiled in: nothing is read at run time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace cedar::wormhole {

std::string_view even_word(std::uint8_t byte);
std::string_view odd_word(std::uint8_t byte);

}  // namespace cedar::wormhole
