// Wormhole codes: "NAMEPLATE-WORD-WORD". The nameplate (decimal digits, before the first '-')
// names the meeting place on the mailbox server; the whole code is the SPAKE2 password.
#pragma once

#include "wormhole/crypto.h"

#include <string>
#include <string_view>

namespace cedar::wormhole {

// The words of a code for `nameplate`, one per random byte: the first, third, ... word from
// the odd list and the others from the even list, joined by '-' after the nameplate.
std::string make_code(std::string_view nameplate, std::span<const std::uint8_t> random);

// Checks a code received from elsewhere and returns its nameplate. Fails with WormholeError
// when the code has spaces, no words, or a nameplate that is not decimal digits.
std::string code_nameplate(std::string_view code);

}  // namespace cedar::wormhole
