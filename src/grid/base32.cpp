#include "grid/base32.h"

#include <array>
#include <cstdint>

namespace cedar::grid {
namespace {

constexpr std::string_view lower_alphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view upper_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Every capability the node handles is decoded and printed through these: the output is sized
// once and written in place, and characters are looked up in a table.
std::string encode(std::string_view bytes, std::string_view alphabet) {
    std::string out(base32_length(bytes.size()), '\0');
    std::size_t n = 0;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out[n++] = alphabet[(buffer >> bits) & 0x1f];
        }
    }
    if (bits > 0) {
        out[n++] = alphabet[(buffer << (5 - bits)) & 0x1f];
    }
    return out;
}

// The value of each character in an alphabet, -1 for characters outside it.
using ValueTable = std::array<std::int8_t, 256>;

constexpr ValueTable value_table(std::string_view alphabet) {
    ValueTable table{};
    for (auto& value : table) {
        value = -1;
    }
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr ValueTable lower_values = value_table(lower_alphabet);
constexpr ValueTable upper_values = value_table(upper_alphabet);

std::optional<std::string> decode(std::string_view text, const ValueTable& values) {
    // Remainders 1, 3 and 6 cannot end an encoding; the others leave this many unused bits.
    static constexpr std::array<int, 8> unused_bits = {0, -1, 2, -1, 4, 1, -1, 3};
    const int unused = unused_bits[text.size() % 8];
    if (unused < 0) {
        return std::nullopt;
    }
    std::string out(text.size() * 5 / 8, '\0');
    std::size_t n = 0;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int v = values[static_cast<unsigned char>(text[i])];
        if (v < 0) {
            return std::nullopt;
        }
        if (i + 1 == text.size() && (v & ((1 << unused) - 1)) != 0) {
            return std::nullopt;
        }
        buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return out;
}

}  // namespace

std::string base32_encode(std::string_view bytes) { return encode(bytes, lower_alphabet); }

std::optional<std::string> base32_decode(std::string_view text) { return decode(text, lower_values); }

bool is_base32(std::string_view text, std::optional<std::size_t> byte_length) {
    if (byte_length && text.size() != base32_length(*byte_length)) {
        return false;
    }
    return base32_decode(text).has_value();
}

std::string base32_encode_padded_upper(std::string_view bytes) {
    std::string out = encode(bytes, upper_alphabet);
    while (out.size() % 8 != 0) {
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base32_decode_padded_upper(std::string_view text) {
    if (text.size() % 8 != 0) {
        return std::nullopt;
    }
    const auto end = text.find_last_not_of('=');
    const std::string_view body = end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
    // The padding must be exactly what the encoder writes for this body.
    if (text.size() - body.size() >= 8 || (body.size() + 7) / 8 * 8 != text.size()) {
        return std::nullopt;
    }
    return decode(body, upper_values);
}

}  // namespace cedar::grid
