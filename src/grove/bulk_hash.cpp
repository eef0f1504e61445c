#include "grove/bulk_hash.h"

// The digest's own functions rather than the EVP interface: the same CPU-specific code, but
// EVP's first use sets up libcrypto's provider machinery, about 2 MiB of resident memory that
// the node would carry for the rest of its life to hash with one algorithm.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <stdexcept>

namespace cedar::grove {

struct BulkSha256::Context {
    SHA256_CTX sha;
};

BulkSha256::BulkSha256() : context_(std::make_unique<Context>()) {
    if (SHA256_Init(&context_->sha) != 1) {
        throw std::runtime_error("cannot start a SHA-256 digest");
    }
}

BulkSha256::~BulkSha256() = default;

void BulkSha256::update(std::string_view bytes) {
    if (SHA256_Update(&context_->sha, bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("SHA-256 digest failed");
    }
}

std::string BulkSha256::finish() {
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    if (SHA256_Final(reinterpret_cast<unsigned char*>(digest.data()), &context_->sha) != 1) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    return digest;
}

}  // namespace cedar::grove
