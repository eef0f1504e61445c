// Base32 as capability strings use it: the RFC 4648 alphabet in lower case, no "=" padding,
// and only the canonical encoding accepted (the unused low bits of the last character must be
// zero). Also the upper-case padded form used for stored signing keys and keys shown by the API.
//
// Byte strings are held in std::string / std::string_view throughout the grid layer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cedar::grid {

// Lower case, unpadded: 16 bytes give 26 characters, 32 bytes give 52.
std::string base32_encode(std::string_view bytes);

// The reverse of base32_encode. Returns nullopt for any text that base32_encode could not have
// produced: a character outside the lower-case alphabet, a length whose remainder modulo 8 is
// 1, 3 or 6, or non-zero unused bits in the last character.
std::optional<std::string> base32_decode(std::string_view text);

// True when `text` is canonical base32 (as base32_decode accepts it). With `byte_length`, the
// text must also encode exactly that many bytes.
bool is_base32(std::string_view text, std::optional<std::size_t> byte_length = std::nullopt);

// Number of base32 characters that encode `byte_length` bytes without padding.
constexpr std::size_t base32_length(std::size_t byte_length) { return (byte_length * 8 + 4) / 5; }

// Upper case with "=" padding to a multiple of 8 characters (the standard RFC 4648 form).
std::string base32_encode_padded_upper(std::string_view bytes);

// The reverse of base32_encode_padded_upper; accepts only its exact output form.
std::optional<std::string> base32_decode_padded_upper(std::string_view text);

}  // namespace cedar::grid
