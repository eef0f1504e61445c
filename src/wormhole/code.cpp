/*
 * Builds wormhole codes from random bytes and extracts the nameplate from codes that come from
 * elsewhere, checking their shape but not looking their words up in the lists.
 */
#include "wormhole/code.h"

#include "wormhole/error.h"
#include "wormhole/wordlist.h"

#include <algorithm>

namespace cedar::wormhole {

std::string make_code(std::string_view nameplate, std::span<const std::uint8_t> random) {
    std::string code(nameplate);
    for (std::size_t i = 0; i < random.size(); ++i) {
        code += '-';
        // Index 0 takes the odd list, so nameplate 7 with two bytes gives "7-", an odd word, "-"
        // and an even word.
        code += i % 2 == 0 ? odd_word(random[i]) : even_word(random[i]);
    }
    return code;
}

std::string code_nameplate(std::string_view code) {
    if (code.find_first_of(" \t\r\n") != std::string_view::npos) {
        throw WormholeError("Invalid wormhole code: it must not contain spaces");
    }
    auto dash = code.find('-');
    if (dash == std::string_view::npos || dash + 1 == code.size()) {
        throw WormholeError("Invalid wormhole code: expected a number followed by words, joined by '-'");
    }
    auto nameplate = code.substr(0, dash);
    // `all_of` is true for an empty range, so a code such as "-word" needs the separate `empty`
    // test.
    if (nameplate.empty() || !std::all_of(nameplate.begin(), nameplate.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw WormholeError("Invalid wormhole code: it must start with a number and a '-'");
    }
    return std::string(nameplate);
}

}  // namespace cedar::wormhole
