/*
 * Implements the symmetric form of SPAKE2 on the Ed25519 group, where both sides run the same
 * steps and need no agreed roles. The constructor turns password and entropy into scalars and
 * builds the one message to send; finish takes the peer's message, removes the password blind and
 * hashes everything into the session key. A differing password raises no error here: the two sides
 * simply end up with different keys, which shows when the first box fails to open. The limb
 * arithmetic serves spake2_arbitrary_element, which maps a seed to a group element.
 */
#include "wormhole/spake2.h"

#include "wormhole/error.h"

#include <algorithm>
#include <cstring>
#include <sodium.h>

namespace cedar::wormhole {

namespace {

constexpr std::uint8_t symmetric_side = 0x53;  // 'S'

// Reduces a big-endian number of up to 64 bytes modulo the group order.
Scalar reduce_big_endian(std::span<const std::uint8_t> number) {
    // libsodium reads scalars as little-endian, so the bytes are reversed; shorter input leaves
    // zeros at the high end. More than 64 bytes would overrun the array.
    std::array<std::uint8_t, 64> wide{};
    std::reverse_copy(number.begin(), number.end(), wide.begin());
    Scalar scalar;
    crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
    sodium_memzero(wide.data(), wide.size());
    return scalar;
}

// p = 2^255 - 19, in 32-bit little-endian limbs.
using Limbs = std::array<std::uint32_t, 8>;
constexpr Limbs field_prime = {0xffffffed, 0xffffffff, 0xffffffff, 0xffffffff,
                               0xffffffff, 0xffffffff, 0xffffffff, 0x7fffffff};

// Compares from the highest limb down. Equal values count as at least, so p itself is reduced to
// 0.
bool at_least(const Limbs& a, const Limbs& b) {
    for (int i = 7; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return true;
}

// Expects a >= b, otherwise the last borrow is lost. A limb of 0 minus 1 gives -1, sets the
// borrow, and becomes 0xffffffff after adding 2^32.
void subtract(Limbs& a, const Limbs& b) {
    std::int64_t borrow = 0;
    for (int i = 0; i < 8; ++i) {
        std::int64_t d = std::int64_t{a[i]} - b[i] - borrow;
        borrow = d < 0 ? 1 : 0;
        a[i] = static_cast<std::uint32_t>(d + (borrow << 32));
    }
}

// Folds bits 255 and up back in as multiples of 19 (2^255 = 19 mod p) until the value fits in
// 255 bits, then subtracts p once if needed.
Limbs reduce_mod_prime(std::span<const std::uint8_t> big_endian) {
    // Up to 48 bytes: 12 limbs.
    std::array<std::uint64_t, 13> value{};
    for (std::size_t i = 0; i < big_endian.size(); ++i) {
        // Position of the byte's lowest bit. For 48 bytes the first one has bit 376, so it goes to
        // limb 11, shifted by 24.
        std::size_t bit = 8 * (big_endian.size() - 1 - i);
        value[bit / 32] |= std::uint64_t{big_endian[i]} << (bit % 32);
    }
    // Ends after at most two folds: a 384-bit value has a high part below 2^129, so the first fold
    // leaves less than 2^255 + 19 * 2^129, and the second deals with a single leftover bit.
    for (;;) {
        // high = value >> 255, low = value mod 2^255
        std::array<std::uint64_t, 13> high{};
        bool any_high = false;
        for (int i = 0; i < 13; ++i) {
            // Joins the top bit of this limb with the low 31 bits of the next one. Starting at
            // limb 7 that is a shift by 7 * 32 + 31 = 255 bits.
            std::uint64_t shifted = value[i] >> 31;
            if (i + 1 < 13) shifted |= (value[i + 1] << 1) & 0xffffffff;
            if (i >= 7) {
                high[i - 7] = shifted & 0xffffffff;
                any_high = any_high || high[i - 7] != 0;
            }
        }
        if (!any_high) break;
        value[7] &= 0x7fffffff;
        for (int i = 8; i < 13; ++i) value[i] = 0;
        std::uint64_t carry = 0;
        for (int i = 0; i < 13; ++i) {
            // Limbs are held in 64 bits so that a 32-bit value plus 19 times another and the carry
            // cannot overflow.
            std::uint64_t sum = value[i] + high[i] * 19 + carry;
            value[i] = sum & 0xffffffff;
            carry = sum >> 32;
        }
    }
    Limbs limbs;
    for (int i = 0; i < 8; ++i) limbs[i] = static_cast<std::uint32_t>(value[i]);
    // The value is below 2^255 = p + 19, so one subtraction is enough.
    if (at_least(limbs, field_prime)) subtract(limbs, field_prime);
    return limbs;
}

void add_one_mod_prime(Limbs& limbs) {
    for (auto& limb : limbs) {
        // The carry moves on only while a limb wraps to 0.
        if (++limb != 0) break;
    }
    if (at_least(limbs, field_prime)) subtract(limbs, field_prime);
}

// Little-endian bytes, as Ed25519 stores y. A value below p leaves the top bit, the sign of x,
// clear.
Point encode(const Limbs& limbs) {
    Point point;
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) point[4 * i + j] = static_cast<std::uint8_t>(limbs[i] >> (8 * j));
    }
    return point;
}

// The neutral element has x = 0 and y = 1, which encodes as a 1 followed by zeros.
constexpr Point identity_point = {1};

}  // namespace

Scalar spake2_password_scalar(std::span<const std::uint8_t> password) {
    // 48 bytes are far more than the 253 bits of the group order, so reducing them leaves
    // practically no bias.
    auto wide = hkdf_sha256(password, to_bytes("SPAKE2 pw"), 48);
    return reduce_big_endian(wide);
}

Point spake2_arbitrary_element(std::span<const std::uint8_t> seed) {
    auto h = hkdf_sha256(seed, to_bytes("SPAKE2 arbitrary element"), 48);
    Limbs y = reduce_mod_prime(h);
    for (;;) {
        // The encoding of y with the sign bit clear picks the even x. Adding the candidate to
        // itself fails exactly when no x exists for this y.
        Point candidate = encode(y);
        Point twice, four, eight;
        // Three doublings multiply by the cofactor 8, which moves the point into the prime-order
        // subgroup. A point of small order ends as the identity and is passed over for the next y.
        if (crypto_core_ed25519_add(twice.data(), candidate.data(), candidate.data()) == 0 &&
            crypto_core_ed25519_add(four.data(), twice.data(), twice.data()) == 0 &&
            crypto_core_ed25519_add(eight.data(), four.data(), four.data()) == 0 && eight != identity_point) {
            return eight;
        }
        add_one_mod_prime(y);
    }
}

// Both sides must use this same element, or the blinds do not cancel. The static is filled once on
// first use, and the language makes that thread-safe.
const Point& spake2_symmetric_element() {
    static const Point element = [] {
        Point s;
        auto bytes = from_hex("6f00dae87c1be1a73b5922ef431cd8f57879569c222d22b1cd71e8546ab8e6f1");
        std::copy(bytes->begin(), bytes->end(), s.begin());
        return s;
    }();
    return element;
}

Bytes spake2_finalize(std::span<const std::uint8_t> password, std::span<const std::uint8_t> identity,
                      std::span<const std::uint8_t> message_a, std::span<const std::uint8_t> message_b,
                      std::span<const std::uint8_t> shared_element) {
    auto first = message_a;
    auto second = message_b;
    // Each side passes its own message first, so sorting by bytes gives both the same transcript
    // and therefore the same key.
    if (std::lexicographical_compare(second.begin(), second.end(), first.begin(), first.end())) {
        std::swap(first, second);
    }
    Bytes transcript = sha256(password);
    auto id_hash = sha256(identity);
    transcript.insert(transcript.end(), id_hash.begin(), id_hash.end());
    transcript.insert(transcript.end(), first.begin(), first.end());
    transcript.insert(transcript.end(), second.begin(), second.end());
    transcript.insert(transcript.end(), shared_element.begin(), shared_element.end());
    return sha256(transcript);
}

Spake2::Spake2(std::span<const std::uint8_t> password, std::span<const std::uint8_t> identity,
               std::span<const std::uint8_t> entropy)
    : password_(password.begin(), password.end()),
      identity_(identity.begin(), identity.end()),
      password_scalar_(spake2_password_scalar(password)),
      secret_(reduce_big_endian(entropy)) {
    // With a zero secret the shared element would be the identity whatever the peer sent.
    if (sodium_is_zero(secret_.data(), secret_.size())) {
        throw WormholeError("SPAKE2 drew a zero secret");
    }
    Point blind, mine, element;
    // Computes secret * B + password * S. The variants without clamping are needed because
    // clamping would change the reduced scalars.
    if (crypto_scalarmult_ed25519_base_noclamp(mine.data(), secret_.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(blind.data(), password_scalar_.data(), spake2_symmetric_element().data()) !=
            0 ||
        crypto_core_ed25519_add(element.data(), mine.data(), blind.data()) != 0) {
        throw WormholeError("SPAKE2 could not compute its message");
    }
    message_[0] = symmetric_side;
    std::copy(element.begin(), element.end(), message_.begin() + 1);
}

Spake2::~Spake2() {
    sodium_memzero(secret_.data(), secret_.size());
    sodium_memzero(password_scalar_.data(), password_scalar_.size());
}

Bytes Spake2::finish(std::span<const std::uint8_t> inbound) const {
    // The size is tested first, so the first byte of an empty message is never read.
    if (inbound.size() != spake2_message_size || inbound[0] != symmetric_side) {
        throw WormholeError("The peer's key exchange message is not a symmetric SPAKE2 message");
    }
    auto peer = inbound.subspan(1);
    auto own = std::span(message_).subspan(1);
    if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) {
        throw WormholeError("The peer's key exchange message carries an invalid element");
    }
    if (std::equal(peer.begin(), peer.end(), own.begin())) {
        throw WormholeError("The peer's key exchange message reflects our own");
    }
    Point blind, unblinded, shared;
    // Subtracting password * S leaves the peer's secret times B if the passwords match; multiplied
    // by our secret, this is the same element the peer computes.
    if (crypto_scalarmult_ed25519_noclamp(blind.data(), password_scalar_.data(), spake2_symmetric_element().data()) !=
            0 ||
        crypto_core_ed25519_sub(unblinded.data(), peer.data(), blind.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(shared.data(), secret_.data(), unblinded.data()) != 0) {
        throw WormholeError("The peer's key exchange message gives no usable shared element");
    }
    // own and peer are both passed without the leading side byte, so the transcript holds the bare
    // 32-byte elements.
    return spake2_finalize(password_, identity_, own, peer, shared);
}

}  // namespace cedar::wormhole
