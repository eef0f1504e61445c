// Small helpers shared by the global and folder configuration: folder-name validation, the
// state directory name of a folder, and directory creation that cleans up after a failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace cedar::config {

// Throws InvalidCedarFolderName when the name holds "/", "\", U+0000 or any character of
// Unicode general category Cc, Cn or Cs, or is not valid UTF-8. The empty name is accepted.
void valid_cedar_folder_name(std::string_view name);

// "folder-" + URL-safe base64 (with "=" padding) of SHA-256 of the name's bytes.
std::string state_directory_name(std::string_view name);

// URL-safe base64 with "=" padding (RFC 4648 section 5).
std::string urlsafe_b64encode(std::string_view bytes);
// Throws std::invalid_argument for text that is not URL-safe base64 with correct padding.
std::string urlsafe_b64decode(std::string_view text);

// Creates `path` (failing with std::filesystem::filesystem_error if it exists) with any missing
// parents. With `permissions`, the new directory gets exactly those, whatever the umask.
void make_new_directory(const std::filesystem::path& path,
                        std::optional<std::filesystem::perms> permissions = std::nullopt);

// Creates `path` as make_new_directory does, runs `work`, and if `work` throws removes `path`
// with everything under it and rethrows. On success the directory stays.
template <class F>
auto atomic_makedirs(const std::filesystem::path& path, F&& work,
                     std::optional<std::filesystem::perms> permissions = std::nullopt) -> decltype(work()) {
    make_new_directory(path, permissions);
    try {
        return work();
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        throw;
    }
}

}  // namespace cedar::config
