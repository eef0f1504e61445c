// Files a test writes into a folder and reads back, by plain path (no link checks: the test
// owns the directory).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace cedar::testing {

// Writes `content` to `path` (replacing it), creating its parent directories.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The same, then sets the file's modification (and access) time to `mtime`, whole seconds.
inline void write_file(const std::filesystem::path& path, const std::string& content, std::int64_t mtime) {
    write_file(path, content);
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The whole content of `path`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The content of `path` when it is a regular file (a link to one is not), else nothing.
inline std::optional<std::string> content_of(const std::filesystem::path& path) {
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) return std::nullopt;
    return read_file(path);
}

// The permission bits of `path` (following a link).
inline std::filesystem::perms mode_of(const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

}  // namespace cedar::testing
