#include "fs/beneath.h"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace cedar::fs {

namespace {

// Opens the directory `name` inside `parent` without following a link. O_PATH is enough for a
// base of the *at calls and needs no read permission on the directory.
int open_child_directory(int parent, const std::string& name) {
    return ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Explains why `name` inside `parent` could not be opened as a directory. Only the message
// depends on this second look: the refusal itself already happened in the kernel.
[[noreturn]] void throw_not_a_directory(int parent, const std::string& name, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        throw UnsafePathError(
            fmt::format("Refusing to follow the symbolic link {}: a directory was expected there", path.string()));
    }
    throw NotADirectoryError(path);
}

}  // namespace

NotADirectoryError::NotADirectoryError(std::filesystem::path path_)
    : std::runtime_error(fmt::format("Wanted to write a subdir of {} but it's not a directory", path_.string())),
      path(std::move(path_)) {}

UniqueFd open_directory(const std::filesystem::path& path) {
    return open_file(path, O_PATH | O_DIRECTORY);
}

EntryAt::EntryAt(UniqueFd dir, std::filesystem::path dir_path, std::string name)
    : dir_(std::move(dir)), dir_path_(std::move(dir_path)), name_(std::move(name)) {}

PathInfo EntryAt::info() const { return get_pathinfo_at(dir_.get(), name_, path()); }

PathInfo get_pathinfo_at(int dir_fd, const std::string& name, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return PathInfo{};
        }
        throw_errno("cannot inspect path", path);
    }
    return pathinfo_of(st);
}

PathInfo get_pathinfo_of(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw_errno("cannot inspect path", path);
    }
    return pathinfo_of(st);
}

std::optional<EntryAt> resolve_beneath(const std::filesystem::path& root, std::string_view relpath,
                                       MissingDirectories missing) {
    // Refused before the root is touched.
    split_relpath(relpath);
    return resolve_beneath(open_directory(root), root, relpath, missing);
}

std::optional<EntryAt> resolve_beneath(UniqueFd root, const std::filesystem::path& root_path, std::string_view relpath,
                                       MissingDirectories missing) {
    auto components = split_relpath(relpath);
    auto dir = std::move(root);
    auto dir_path = root_path;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const auto& name = components[i];
        auto path = dir_path / name;
        int fd = open_child_directory(dir.get(), name);
        if (fd < 0 && errno == ENOENT) {
            if (missing == MissingDirectories::stop) {
                return std::nullopt;
            }
            // Someone else may create it at the same moment; whatever then stands there is
            // judged by the second open like anything found there.
            if (::mkdirat(dir.get(), name.c_str(), 0777) == 0) {
                // The new directory's name is durable only once its parent is flushed: a file
                // placed and flushed inside it, and recorded as placed, would otherwise vanish
                // with it in a power loss.
                UniqueFd parent(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!parent || ::fsync(parent.get()) != 0) {
                    throw_errno("cannot flush", dir_path);
                }
            } else if (errno != EEXIST) {
                throw_errno("cannot create directory", path);
            }
            fd = open_child_directory(dir.get(), name);
        }
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) {
                throw_not_a_directory(dir.get(), name, path);
            }
            throw_errno("cannot open directory", path);
        }
        dir.reset(fd);
        dir_path = std::move(path);
    }
    return EntryAt(std::move(dir), std::move(dir_path), std::move(components.back()));
}

FileBeneath open_file_beneath(UniqueFd root, const std::filesystem::path& root_path, std::string_view relpath) {
    std::optional<EntryAt> entry;
    try {
        entry = resolve_beneath(std::move(root), root_path, relpath, MissingDirectories::stop);
    } catch (const NotADirectoryError&) {
        return {};
    }
    if (!entry) {
        return {};
    }
    const auto path = entry->path();
    auto refuse_link = [&]() -> FileBeneath {
        throw UnsafePathError(
            fmt::format("Refusing to follow the symbolic link {}: a regular file was expected there", path.string()));
    };
    // Probed first so that a device or a pipe is never opened; the open itself then refuses a
    // link that replaced the file meanwhile, and the descriptor's own state is what counts.
    const auto seen = entry->info();
    if (seen.is_link) {
        return refuse_link();
    }
    if (!seen.is_file) {
        return {seen, {}};
    }
    UniqueFd fd(::openat(entry->dir_fd(), entry->name().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return {};
        }
        if (errno == ELOOP) {
            return refuse_link();
        }
        throw_errno("cannot open file", path);
    }
    auto info = get_pathinfo_of(fd.get(), path);
    if (!info.is_file) {
        return {info, {}};
    }
    return {info, std::move(fd)};
}

}  // namespace cedar::fs
