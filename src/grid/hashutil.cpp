#include "grid/hashutil.h"

// The digest's own functions rather than the EVP interface: the CPU's SHA instructions all the
// same, without the provider machinery that EVP sets up on first use (see grove/bulk_hash.cpp).
// Every capability parsed or minted hashes a few short strings, so this is on every request's
// path in the node and on every snapshot's in the daemon.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <stdexcept>

namespace cedar::grid {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

class Sha256 {
public:
    Sha256() {
        if (SHA256_Init(&context_) != 1) {
            throw std::runtime_error("cannot start a SHA-256 digest");
        }
    }
    Sha256& update(const void* data, std::size_t size) {
        if (SHA256_Update(&context_, data, size) != 1) {
            throw std::runtime_error("SHA-256 digest failed");
        }
        return *this;
    }
    Sha256& update(std::string_view bytes) { return update(bytes.data(), bytes.size()); }
    Digest finish() {
        Digest digest;
        if (SHA256_Final(digest.data(), &context_) != 1) {
            throw std::runtime_error("SHA-256 digest failed");
        }
        return digest;
    }

private:
    SHA256_CTX context_;
};

Digest digest_of(const Digest& inner) { return Sha256().update(inner.data(), inner.size()).finish(); }

std::string to_string(const Digest& digest, std::size_t length = hash_size) {
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

}  // namespace

std::string sha256(std::string_view bytes) { return to_string(Sha256().update(bytes).finish()); }

std::string sha256d(std::string_view bytes) { return to_string(digest_of(Sha256().update(bytes).finish())); }

std::string tagged_hash(std::string_view tag, std::string_view value, std::size_t length) {
    if (length > hash_size) {
        throw std::logic_error("tagged_hash: length longer than the digest");
    }
    // netstring(tag) fed to the digest piece by piece rather than built as a string first.
    char prefix[24];
    auto end = std::to_chars(prefix, prefix + sizeof prefix - 1, tag.size()).ptr;
    *end++ = ':';
    Sha256 inner;
    inner.update(prefix, static_cast<std::size_t>(end - prefix)).update(tag).update(",", 1).update(value);
    return to_string(digest_of(inner.finish()), length);
}

std::string storage_index_from_key(std::string_view key) {
    return tagged_hash(immutable_storage_index_tag, key, key_size);
}

std::string readkey_from_writekey(std::string_view writekey) {
    return tagged_hash(mutable_readkey_tag, writekey, key_size);
}

std::string storage_index_from_readkey(std::string_view readkey) {
    return tagged_hash(mutable_storage_index_tag, readkey, key_size);
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so bytes from 0x80 up cannot become negative indexes; 0xAF gives "af".
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

}  // namespace cedar::grid
