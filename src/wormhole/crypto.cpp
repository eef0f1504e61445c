/*
 * Wraps libsodium's hashing, HMAC, secret-key boxes and random generator in functions that read
 * spans and return byte vectors of their own. Key material flows one way: derive_phase_key and
 * derive_verifier build a purpose string, derive_key hands it to HKDF, and the resulting 32-byte
 * key fits secretbox_seal and secretbox_open. Keys and nonces of the wrong size throw, while bad
 * hex and boxes that do not open come back as an empty optional, so callers can tell misuse from
 * bad input. Nothing is kept between calls.
 */
#include "wormhole/crypto.h"

#include "wormhole/error.h"

#include <sodium.h>

namespace cedar::wormhole {

namespace {

using Mac = std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES>;

void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; it fails only without a random source.
    if (sodium_init() < 0) {
        throw WormholeError("Cannot initialise the cryptography library");
    }
}

// Feeds the parts into one running MAC, so the result equals the HMAC of their concatenation
// without building a joined buffer.
Mac hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    for (auto part : parts) {
        crypto_auth_hmacsha256_update(&state, part.data(), part.size());
    }
    Mac mac;
    crypto_auth_hmacsha256_final(&state, mac.data());
    // The state holds values computed from the key, so it is wiped before the stack space is
    // reused.
    sodium_memzero(&state, sizeof state);
    return mac;
}

}  // namespace

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // High nibble first: 0xa7 gives 'a' (10) and then '7'.
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0x0f]);
    }
    return hex;
}

std::optional<Bytes> from_hex(std::string_view hex) {
    // Empty input passes this test and yields an empty vector, not nullopt.
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = nibble(hex[i]);
        int low = nibble(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

Bytes sha256(std::span<const std::uint8_t> data) {
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), data.data(), data.size());
    return digest;
}

Bytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info, std::size_t length) {
    // The block counter is a single byte starting at 1, so at most 255 blocks of 32 bytes (8160
    // bytes) can be made before it would wrap.
    if (length > 255 * crypto_auth_hmacsha256_BYTES) {
        throw std::invalid_argument("HKDF output too long");
    }
    ensure_sodium();
    // An empty salt is the same as a salt of HashLen zero bytes.
    const std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> salt{};
    Mac prk = hmac_sha256(salt, {ikm});
    Bytes out;
    out.reserve(length);
    Mac block{};
    // Zero makes the first round hash no previous block; later rounds chain in the full block
    // before them.
    std::size_t block_size = 0;
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        const std::uint8_t counter_byte[1] = {counter};
        block = hmac_sha256(prk, {std::span(block.data(), block_size), info, counter_byte});
        block_size = block.size();
        // The last block is cut to fit: a length of 48 takes 32 bytes of the first block and 16 of
        // the second.
        auto take = std::min(block.size(), length - out.size());
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    }
    sodium_memzero(prk.data(), prk.size());
    return out;
}

Bytes derive_key(std::span<const std::uint8_t> key, std::span<const std::uint8_t> purpose, std::size_t length) {
    return hkdf_sha256(key, purpose, length);
}

Bytes derive_phase_key(std::span<const std::uint8_t> key, std::string_view side, std::string_view phase) {
    // Side and phase are hashed to 32 bytes each so that their boundary stays fixed: side "a" with
    // phase "bc" cannot give the same info as side "ab" with phase "c".
    Bytes info = to_bytes("wormhole:phase:");
    auto side_hash = sha256(to_bytes(side));
    auto phase_hash = sha256(to_bytes(phase));
    // Reserving first also keeps g++ 12 at -O3 from a false out-of-bounds warning on the inserts.
    info.reserve(info.size() + side_hash.size() + phase_hash.size());
    info.insert(info.end(), side_hash.begin(), side_hash.end());
    info.insert(info.end(), phase_hash.begin(), phase_hash.end());
    return derive_key(key, info);
}

Bytes derive_verifier(std::span<const std::uint8_t> key) { return derive_key(key, to_bytes("wormhole:verifier")); }

Bytes secretbox_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> plaintext) {
    if (key.size() != crypto_secretbox_KEYBYTES || nonce.size() != crypto_secretbox_NONCEBYTES) {
        throw std::invalid_argument("secretbox key or nonce of the wrong size");
    }
    ensure_sodium();
    Bytes body(nonce.begin(), nonce.end());
    // Room for nonce, tag and ciphertext, which is as long as the plaintext: 10 bytes become 24 +
    // 16 + 10 = 50.
    body.resize(nonce.size() + crypto_secretbox_MACBYTES + plaintext.size());
    crypto_secretbox_easy(body.data() + nonce.size(), plaintext.data(), plaintext.size(), nonce.data(), key.data());
    return body;
}

std::optional<Bytes> secretbox_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> body) {
    if (key.size() != crypto_secretbox_KEYBYTES) {
        throw std::invalid_argument("secretbox key of the wrong size");
    }
    // Keeps the size subtraction below from wrapping. A body of exactly 40 bytes is valid and
    // holds an empty plaintext.
    if (body.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return std::nullopt;
    }
    ensure_sodium();
    auto boxed = body.subspan(crypto_secretbox_NONCEBYTES);
    Bytes plaintext(boxed.size() - crypto_secretbox_MACBYTES);
    // The nonce is read from the first 24 bytes of the body. The tag is checked before decryption,
    // so a failure gives no partial plaintext.
    if (crypto_secretbox_open_easy(plaintext.data(), boxed.data(), boxed.size(), body.data(), key.data()) != 0) {
        return std::nullopt;
    }
    return plaintext;
}

Bytes random_bytes(std::size_t count) {
    ensure_sodium();
    Bytes bytes(count);
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

}  // namespace cedar::wormhole
