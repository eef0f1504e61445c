// Which directory an open descriptor or a path leads to.
//
// The device and inode numbers of a directory stay the same while it exists, wherever it is
// moved, and differ for any other directory: one made anew at the same path, or a file system
// mounted over it. They tell whether the directory found at a path is still the one seen
// there before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace cedar::fs {

struct DirectoryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

// The identity of what the open descriptor refers to. `path` is for messages only.
DirectoryIdentity identity_of(int fd, const std::filesystem::path& path);

// The identity of the directory at `path` (a final link followed), or null when no directory
// is there.
std::optional<DirectoryIdentity> directory_identity(const std::filesystem::path& path);

}  // namespace cedar::fs
