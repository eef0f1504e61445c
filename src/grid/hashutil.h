// Hashes used by capability strings: SHA-256, SHA-256d, the tagged hash and the three key
// derivations that every participant and every grove node must compute identically.
//
// All values are byte strings (std::string); keys are 16 bytes and fingerprints/hashes 32.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cedar::grid {

inline constexpr std::size_t key_size = 16;
inline constexpr std::size_t hash_size = 32;

inline constexpr std::string_view immutable_storage_index_tag = "orchardia_immutable_key_to_storage_index_v1";
inline constexpr std::string_view mutable_readkey_tag = "orchardia_mutable_writekey_to_readkey_v1";
inline constexpr std::string_view mutable_storage_index_tag = "orchardia_mutable_readkey_to_storage_index_v1";

std::string sha256(std::string_view bytes);

// SHA-256 of the SHA-256 digest.
std::string sha256d(std::string_view bytes);

// SHA-256d of netstring(tag) followed directly by `value`, cut to the first `length` bytes
// (at most 32).
std::string tagged_hash(std::string_view tag, std::string_view value, std::size_t length = hash_size);

// Storage index of an immutable (CHK) object from its 16-byte encryption key.
std::string storage_index_from_key(std::string_view key);

// Read key of a mutable object from its 16-byte write key.
std::string readkey_from_writekey(std::string_view writekey);

// Storage index of a mutable object from its 16-byte read key.
std::string storage_index_from_readkey(std::string_view readkey);

// Lower-case hexadecimal.
std::string to_hex(std::string_view bytes);

}  // namespace cedar::grid
