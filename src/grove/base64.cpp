/*
 * Decodes base64 text into bytes through a 256-entry table, built at compile time, that maps a
 * character to its 6-bit value or -1. Padding is stripped and checked first, then bits pass
 * through a small accumulator that releases a byte once it holds eight.
 */
#include "grove/base64.h"

#include <array>
#include <cstdint>

namespace cedar::grove {

namespace {

constexpr std::array<std::int8_t, 256> values = [] {
    std::array<std::int8_t, 256> table{};
    for (auto& value : table) {
        value = -1;
    }
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}();

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    const auto body = text.substr(0, text.size() - padding);
    // A last group of one character cannot be; of two it needs "==", of three "=".
    static constexpr std::array<int, 4> padding_for = {0, -1, 2, 1};
    if (padding_for[body.size() % 4] != static_cast<int>(padding)) {
        return std::nullopt;
    }
    std::string out(body.size() * 6 / 8, '\0');
    std::size_t n = 0;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : body) {
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
        const int v = values[static_cast<unsigned char>(c)];
        if (v < 0) {
            return std::nullopt;
        }
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    // Leftover bits must be zero: "QQ==" leaves 0000 and gives "A", while "QR==" leaves 0001 and
    // is refused.
    if ((buffer & ((1u << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace cedar::grove
