// The symmetric cryptography of a wormhole: SHA-256, HKDF-SHA256 and the keys derived from the
// shared session key, and the SecretBox bodies of the encrypted phases. All on libsodium.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cedar::wormhole {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text);
std::string to_hex(std::span<const std::uint8_t> bytes);
// Lower- or upper-case hex of even length; anything else gives nothing.
std::optional<Bytes> from_hex(std::string_view hex);

Bytes sha256(std::span<const std::uint8_t> data);

// RFC 5869 HKDF with SHA-256 and an empty salt, expanded to `length` bytes (at most 255 * 32).
Bytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info, std::size_t length);

// A key for `purpose` derived from the session key.
Bytes derive_key(std::span<const std::uint8_t> key, std::span<const std::uint8_t> purpose, std::size_t length = 32);

// The key of the message that side `side` sends in phase `phase`.
Bytes derive_phase_key(std::span<const std::uint8_t> key, std::string_view side, std::string_view phase);

// The key that both sides show to their users to compare.
Bytes derive_verifier(std::span<const std::uint8_t> key);

inline constexpr std::size_t secretbox_nonce_size = 24;
inline constexpr std::size_t secretbox_overhead = 16;

// nonce || XSalsa20-Poly1305(plaintext). `nonce` must be 24 bytes.
Bytes secretbox_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> plaintext);

// The plaintext of a body made by secretbox_seal, or nothing when it does not authenticate
// under `key` (which is what a wrong code looks like) or is too short to be a body.
std::optional<Bytes> secretbox_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> body);

// Fresh random bytes from the system's generator.
Bytes random_bytes(std::size_t count);

}  // namespace cedar::wormhole
