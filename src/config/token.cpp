/*
 * Makes random API tokens and keeps the current one in both a file and memory. The first get()
 * fills the in-memory copy, falling back to rotate() on a filesystem error, and later calls answer
 * from memory.
 */
#include "config/token.h"

#include "config/helpers.h"
#include "fs/files.h"

#include <sodium.h>

namespace cedar::config {

std::string generate_api_token() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    std::string bytes(32, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return urlsafe_b64encode(bytes);
}

std::string FilesystemTokenProvider::get() {
    if (!token_) {
        try {
            token_ = fs::read_file(path_);
        } catch (const std::filesystem::filesystem_error&) {
            rotate();
            token_ = fs::read_file(path_);
        }
    }
    return *token_;
}

std::string FilesystemTokenProvider::rotate() {
    auto token = generate_api_token();
    // Written before token_ changes, so a write that throws leaves the old token current in
    // memory.
    fs::write_file_atomically(path_, token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    token_ = token;
    return token;
}

}  // namespace cedar::config
