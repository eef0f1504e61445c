/*
 * Makes random UUIDs from libsodium's generator and converts them to text and back, with a strict
 * reader that takes no other spelling than the writer's.
 */
#include "snapshot/identifier.h"

#include <boost/uuid/uuid_io.hpp>
#include <sodium.h>

#include <stdexcept>

namespace cedar::snapshot {

Identifier new_identifier() {
    // sodium_init may be called repeatedly: it returns 1 when already initialised, so only a
    // negative result is a failure.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium could not be initialised");
    }
    Identifier id;
    randombytes_buf(id.data, sizeof id.data);
    // The high nibble is replaced and the low one stays random: 0xAB becomes 0x4B.
    id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0f) | 0x40);  // version 4
    id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return id;
}

std::string identifier_to_string(const Identifier& identifier) { return boost::uuids::to_string(identifier); }

Identifier parse_identifier(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() != 36) {
        throw std::invalid_argument("Invalid snapshot identifier");
    }
    Identifier id;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                throw std::invalid_argument("Invalid snapshot identifier");
            }
            ++i;
            continue;
        }
        // Each group has an even number of digits, so a pair never straddles a hyphen, and the
        // last pair starts at 34, which keeps i + 1 inside the 36 characters. Upper-case digits
        // give -1 and are refused.
        const int high = hex(text[i]);
        const int low = hex(text[i + 1]);
        if (high < 0 || low < 0) {
            throw std::invalid_argument("Invalid snapshot identifier");
        }
        id.data[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return id;
}

}  // namespace cedar::snapshot
