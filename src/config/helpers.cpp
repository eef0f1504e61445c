/*
 * Checks folder names, converts bytes to and from padded URL-safe base64, derives a folder's state
 * directory name from a hash, and creates directories. state_directory_name() passes its digest
 * through urlsafe_b64encode(). Each function that uses libsodium goes through ensure_sodium()
 * first.
 */
#include "config/helpers.h"

#include "config/errors.h"
#include "fs/files.h"
#include "text/utf8.h"

#include <sodium.h>
#include <utf8proc.h>

#include <stdexcept>
#include <sys/stat.h>

namespace cedar::config {

namespace {

void ensure_sodium() {
    // sodium_init() returns 1 when the library is already set up, so only a negative result is a
    // failure and repeated calls do no harm.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace

void valid_cedar_folder_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        // Encoded surrogates (category Cs) are not valid UTF-8, so they end here too.
        const auto step = text::decode_utf8(name, i);
        if (!step.valid) throw InvalidCedarFolderName(std::string(name));
        const auto codepoint = static_cast<utf8proc_int32_t>(step.code_point);
        if (codepoint == 0 || codepoint == '/' || codepoint == '\\') throw InvalidCedarFolderName(std::string(name));
        auto category = utf8proc_category(codepoint);
        if (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CN ||
            category == UTF8PROC_CATEGORY_CS) {
            throw InvalidCedarFolderName(std::string(name));
        }
        i += step.length;
    }
}

std::string urlsafe_b64encode(std::string_view bytes) {
    ensure_sodium();
    constexpr int variant = sodium_base64_VARIANT_URLSAFE;
    // The library's length counts the terminating NUL: 3 bytes give 5 here, and 4 characters after
    // the resize.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string urlsafe_b64decode(std::string_view text) {
    ensure_sodium();
    // Decoded bytes never outnumber the characters, so the text's size is room enough; `length`
    // then gives the real size.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                               nullptr, &length, &end, sodium_base64_VARIANT_URLSAFE);
    // The decoder can stop early at a foreign character and still return 0, so `end` must have
    // reached the end of the text.
    if (rc != 0 || end != text.data() + text.size()) {
        throw std::invalid_argument("Invalid URL-safe base64 data");
    }
    out.resize(length);
    return out;
}

std::string state_directory_name(std::string_view name) {
    ensure_sodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    // A 32-byte digest encodes to 44 characters, so the result has 51 whatever the length of the
    // name.
    return "folder-" + urlsafe_b64encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

void make_new_directory(const std::filesystem::path& path, std::optional<std::filesystem::perms> permissions) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    // A plain mkdir fails on an existing directory, where create_directories would accept it.
    if (::mkdir(path.c_str(), 0777) != 0) fs::throw_errno("cannot create directory", path);
    if (permissions) std::filesystem::permissions(path, *permissions);
}

}  // namespace cedar::config
