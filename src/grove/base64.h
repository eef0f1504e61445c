// Standard base64 read strictly, as the node's batch uploads carry their objects: the "+/"
// alphabet, padding to a multiple of four, no whitespace, the unused bits of the last
// character zero. The same text is accepted and refused as libsodium's original variant
// accepts and refuses it (without ignored characters); that one is written to take constant
// time, which costs several times as much on every byte of an upload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cedar::grove {

// The bytes `text` encodes, or nothing when it is not strict standard base64.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace cedar::grove
