/*
 * Wraps POSIX descriptor calls, turning their failures into exceptions that carry errno, and
 * builds atomic file replacement on top. write_file_atomically takes a TempFile through its
 * stages: create beside the target, write, set the mode, then commit, which flushes, closes,
 * renames and flushes the directory. An exception before the rename unwinds into the destructor,
 * which deletes the temporary file and leaves the target as it was.
 */
#include "fs/files.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace cedar::fs {

namespace {

// The directory a path's entry lives in; "." for a bare file name.
std::filesystem::path directory_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    // For "a.txt" the parent is empty, and sync_directory could not open an empty path.
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

// Call this directly after the failing call, before another one can overwrite errno.
void throw_errno(std::string_view what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(std::string(what), path, std::error_code(errno, std::generic_category()));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

// `fd` must not be the number already held: it would be closed first and then stored as if still
// open.
void UniqueFd::reset(int fd) {
    // A close error here has nowhere to go; writers that care call close() first.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

// Ownership is given up before the close, so after a throw the destructor cannot close the same
// number again. An empty object passes through without effect.
void UniqueFd::close(const std::filesystem::path& path_for_errors) {
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (int fd = release(); fd >= 0 && ::close(fd) != 0) {
        throw_errno("cannot close", path_for_errors);
    }
}

UniqueFd open_file(const std::filesystem::path& path, int flags, int mode) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        throw_errno("cannot open", path);
    }
    return UniqueFd(fd);
}

std::string read_file(const std::filesystem::path& path) {
    auto fd = open_file(path, O_RDONLY);
    std::string content;
    char buffer[16384];
    while (true) {
        // A 40000-byte file may arrive as 16384, 16384 and 7232 bytes; the read that returns 0
        // then ends the loop.
        auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("cannot read", path);
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

void sync_directory(const std::filesystem::path& dir) {
    // fsync rejects an O_PATH descriptor, so the directory is opened for reading.
    auto fd = open_file(dir, O_RDONLY | O_DIRECTORY);
    if (::fsync(fd.get()) != 0) {
        throw_errno("cannot flush directory", dir);
    }
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::filesystem::perms permissions) {
    TempFile file(directory_of(path));
    file.write(content);
    // Must come before commit, which closes the descriptor that fchmod works on.
    file.set_permissions(permissions);
    file.commit(path);
}

TempFile::TempFile(const std::filesystem::path& dir) {
    // mkostemp replaces the X characters in place, so the string must be writable and afterwards
    // holds the real name.
    std::string pattern = (dir / ".tmp-XXXXXX").string();
    // mkostemp creates the file with mode 0600 whatever the umask.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        throw_errno("cannot create temporary file", dir);
    }
    fd_.reset(fd);
    path_ = pattern;
}

TempFile::~TempFile() {
    fd_.reset();
    if (!committed_) {
        // A leftover temporary file is harmless and the destructor may run during unwinding,
        // so a failure to remove it is not reported.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

void TempFile::write(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("cannot write", path_);
        }
        // write may accept less than it was given: if 4 of 10 bytes are taken, the next round
        // sends the other 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TempFile::set_permissions(std::filesystem::perms permissions) {
    // Unlike the mode given to open, fchmod is not reduced by the umask.
    if (::fchmod(fd_.get(), static_cast<mode_t>(permissions)) != 0) {
        throw_errno("cannot set permissions of", path_);
    }
}

void TempFile::finish() {
    if (::fsync(fd_.get()) != 0) {
        throw_errno("cannot flush", path_);
    }
    fd_.close(path_);
}

void TempFile::commit(const std::filesystem::path& target) {
    // After an earlier finish() the descriptor is gone, and flushing it again would fail.
    if (fd_) {
        finish();
    }
    commit_unsynced(target);
    // A throw from here comes after the rename, so the target already has the new content.
    sync_directory(directory_of(target));
}

void TempFile::commit_unsynced(const std::filesystem::path& target) {
    if (fd_) {
        fd_.close(path_);
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        throw_errno("cannot rename", path_);
    }
    // The temporary name is no longer ours, so the destructor must not remove whatever may stand
    // there later.
    committed_ = true;
}

}  // namespace cedar::fs
