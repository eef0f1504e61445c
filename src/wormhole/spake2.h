// Symmetric SPAKE2 on the Ed25519 group: both sides run the same role, blinded by the single
// element S, and agree on a session key exactly when they used the same password. A wrong
// password does not fail here; the two sides just end up with different keys.
#pragma once

#include "wormhole/crypto.h"

#include <array>

namespace cedar::wormhole {

using Scalar = std::array<std::uint8_t, 32>;  // little-endian, reduced mod the group order
using Point = std::array<std::uint8_t, 32>;   // compressed Ed25519 encoding

inline constexpr std::size_t spake2_message_size = 33;
using Spake2Message = std::array<std::uint8_t, spake2_message_size>;

// The password as a scalar: HKDF(pw, "SPAKE2 pw", 48) read big-endian, mod the group order.
Scalar spake2_password_scalar(std::span<const std::uint8_t> password);

// A group element nobody knows the discrete log of, derived from `seed` (the try-and-increment
// construction). The symmetric blinding element S is the one for "symmetric".
Point spake2_arbitrary_element(std::span<const std::uint8_t> seed);

// The symmetric blinding element, hard-coded; the tests check it against its derivation.
const Point& spake2_symmetric_element();

// H(H(pw) || H(idS) || sorted messages || K): the session key from the transcript. The two
// messages are taken without their side byte.
Bytes spake2_finalize(std::span<const std::uint8_t> password, std::span<const std::uint8_t> identity,
                      std::span<const std::uint8_t> message_a, std::span<const std::uint8_t> message_b,
                      std::span<const std::uint8_t> shared_element);

class Spake2 {
public:
    // `entropy` (64 bytes) is read big-endian and reduced to the secret scalar; production code
    // passes fresh random bytes, tests pass fixed ones to reproduce known sessions.
    Spake2(std::span<const std::uint8_t> password, std::span<const std::uint8_t> identity,
           std::span<const std::uint8_t> entropy);
    ~Spake2();
    Spake2(const Spake2&) = delete;
    Spake2& operator=(const Spake2&) = delete;

    // The outbound message: the side byte 'S' and the blinded element.
    const Spake2Message& message() const { return message_; }

    // The session key, given the peer's message. Fails with WormholeError when the message is
    // not a symmetric-side message carrying a valid element, or reflects ours.
    Bytes finish(std::span<const std::uint8_t> inbound) const;

private:
    Bytes password_;
    Bytes identity_;
    Scalar password_scalar_;
    Scalar secret_;
    Spake2Message message_;
};

}  // namespace cedar::wormhole
