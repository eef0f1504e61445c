/*
 * Turns plaintext into self-contained sealed strings and back, using libsodium's
 * XChaCha20-Poly1305. Object chunks and directory entries both go through seal and open, and
 * differ only in where the nonce comes from and which context is authenticated with it. Nothing is
 * kept between calls except the three keys a DirectoryKeys derives once, so sealing and opening
 * must be given the same key and context.
 */
#include "grove/sealed.h"

#include "grid/hashutil.h"

#include <sodium.h>

#include <stdexcept>

namespace cedar::grove {

namespace {

constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// The cipher takes keys as bare pointers without a length, so a derived hash must be exactly as
// long as the key it reads.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == grid::hash_size);

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Returns nonce, ciphertext and tag in one string: 100 bytes of plaintext become 24 + 100 + 16 =
// 140. The nonce must be exactly nonce_size bytes, since its length is not checked here.
std::string seal(std::string_view key, std::string_view nonce, std::string_view ad,
                 std::string_view plaintext) {
    std::string out(nonce);
    out.resize(nonce_size + plaintext.size() + tag_size);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data() + nonce_size),
                                               &length, bytes(plaintext), plaintext.size(), bytes(ad),
                                               ad.size(), nullptr, bytes(nonce), bytes(key));
    out.resize(nonce_size + length);
    return out;
}

std::optional<std::string> open(std::string_view key, std::string_view ad, std::string_view sealed) {
    // Keeps the subtraction below from wrapping around. Sealed empty plaintext is exactly 40 bytes
    // and passes.
    if (sealed.size() < nonce_size + tag_size) {
        return std::nullopt;
    }
    auto nonce = sealed.substr(0, nonce_size);
    auto ciphertext = sealed.substr(nonce_size);
    std::string out(ciphertext.size() - tag_size, '\0');
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &length,
                                                   nullptr, bytes(ciphertext), ciphertext.size(), bytes(ad),
                                                   ad.size(), bytes(nonce), bytes(key)) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

std::string chunk_nonce(std::uint64_t chunk) {
    std::string nonce(nonce_size, '\0');
    // Least significant byte first: chunk 258 gives 02 01, then zeros up to the full nonce size.
    for (int i = 0; i < 8; ++i) {
        nonce[i] = static_cast<char>((chunk >> (8 * i)) & 0xff);
    }
    return nonce;
}

std::string chunk_ad(std::string_view storage_index, std::uint64_t chunk) {
    // The number always fills the last 8 bytes, so index and number cannot run into each other.
    return std::string(storage_index) + chunk_nonce(chunk).substr(0, 8);
}

}  // namespace

std::string content_key(std::string_view capability_key) {
    return grid::tagged_hash("cedar_grove_sealed_content_v1", capability_key);
}

std::string seal_chunk(std::string_view key, std::string_view storage_index, std::uint64_t chunk,
                       std::string_view plaintext) {
    return seal(key, chunk_nonce(chunk), chunk_ad(storage_index, chunk), plaintext);
}

std::optional<std::string> open_chunk(std::string_view key, std::string_view storage_index,
                                      std::uint64_t chunk, std::string_view sealed) {
    // A string shorter than a nonce also fails here, because substr stops at its end.
    if (sealed.substr(0, nonce_size) != chunk_nonce(chunk)) {
        return std::nullopt;
    }
    return open(key, chunk_ad(storage_index, chunk), sealed);
}

DirectoryKeys::DirectoryKeys(std::string_view readkey)
    : names_(grid::tagged_hash("cedar_grove_sealed_names_v1", readkey)),
      entries_(grid::tagged_hash("cedar_grove_sealed_entries_v1", readkey)),
      fingerprint_(grid::tagged_hash("cedar_grove_sealed_fingerprint_v1", readkey)) {}

std::string DirectoryKeys::entry_key(std::string_view name) const {
    // Unlike the sealed record, this hash is deterministic: the same name must give the same key
    // for lookups to work.
    unsigned char hash[32];
    crypto_generichash(hash, sizeof hash, bytes(name), name.size(), bytes(names_), names_.size());
    return grid::to_hex(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

std::string DirectoryKeys::seal_entry(std::string_view entry_key, std::string_view record) const {
    std::string nonce(nonce_size, '\0');
    // One entry key may be sealed again with another record, so the nonce cannot be derived from
    // it.
    randombytes_buf(nonce.data(), nonce.size());
    return seal(entries_, nonce, entry_key, record);
}

std::optional<std::string> DirectoryKeys::open_entry(std::string_view entry_key,
                                                     std::string_view sealed) const {
    return open(entries_, entry_key, sealed);
}

// One-way and repeatable: a fingerprint is checked by computing its tag again and comparing. The
// result is 32 raw bytes, not hex.
std::string DirectoryKeys::fingerprint_tag(std::string_view fingerprint) const {
    unsigned char tag[32];
    crypto_generichash(tag, sizeof tag, bytes(fingerprint), fingerprint.size(), bytes(fingerprint_),
                       fingerprint_.size());
    return std::string(reinterpret_cast<const char*>(tag), sizeof tag);
}

}  // namespace cedar::grove
