// Standard base64 with "=" padding, as snapshot metadata carries verify keys and signatures.
#pragma once

#include <string>
#include <string_view>

namespace cedar::snapshot {

std::string base64_encode(std::string_view bytes);

// Accepts only the standard alphabet with exact padding and no other characters; anything
// else throws std::invalid_argument.
std::string base64_decode(std::string_view text);

}  // namespace cedar::snapshot
