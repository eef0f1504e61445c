/*
 * Builds the key derivations on one primitive: the tag framed as a netstring, then the raw value,
 * hashed twice and cut to length. For mutable objects they chain one way, from write key to read
 * key to storage index.
 */
#include "grid/hashutil.h"

#include "grid/netstring.h"

#include <sodium.h>

#include <stdexcept>

namespace cedar::grid {

std::string sha256(std::string_view bytes) {
    std::string digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return digest;
}

std::string sha256d(std::string_view bytes) { return sha256(sha256(bytes)); }

std::string tagged_hash(std::string_view tag, std::string_view value, std::size_t length) {
    // Without this check resize() would pad a longer request with zero bytes.
    if (length > hash_size) {
        throw std::logic_error("tagged_hash: length longer than the digest");
    }
    // The length prefix separates tag from value: "ab" with "c" hashes "2:ab,c", while "a" with
    // "bc" hashes "1:a,bc".
    std::string input = netstring(tag);
    input.append(value);
    std::string digest = sha256d(input);
    digest.resize(length);
    return digest;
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
