/*
 * Takes the device and inode numbers from fstat on a descriptor, which throws on failure, or from
 * stat on a path, where failure becomes null.
 */
#include "fs/directory_identity.h"

#include "fs/files.h"

#include <sys/stat.h>

namespace cedar::fs {

DirectoryIdentity identity_of(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw_errno("cannot inspect directory", path);
    }
    return DirectoryIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<DirectoryIdentity> directory_identity(const std::filesystem::path& path) {
    struct stat st {};
    // A regular file, a dangling link and a denied lookup all give null too; errno is not
    // consulted.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return DirectoryIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace cedar::fs
