// Plain file operations shared by every layer that keeps files: an owner for open descriptors,
// whole-file reads, and durable writes that never leave a torn file behind.
//
// A durable write goes to a temporary file in the target's own directory (so the rename stays
// on one filesystem), is flushed to disk, renamed over the target, and the directory is
// flushed too: after a crash the target holds the old content or the new, never part of it,
// and the rename itself survives.
//
// Failures are thrown as std::filesystem::filesystem_error carrying errno and the path.
// Blocking calls: callers on the event loop use them for small files or accept the wait.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace cedar::fs {

// Throws std::filesystem::filesystem_error for the current errno.
[[noreturn]] void throw_errno(std::string_view what, const std::filesystem::path& path);

// Owns one open file descriptor and closes it when dropped. Moving hands the descriptor over.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release();
    // Closes the descriptor held (ignoring close's result) and takes `fd` instead.
    void reset(int fd = -1);
    // Closes now and throws if close reports an error: after writing, close may be the first
    // to report that the data did not reach the file.
    void close(const std::filesystem::path& path_for_errors);

private:
    int fd_ = -1;
};

// Opens `path` with open(2)'s `flags` (O_CLOEXEC is always added); throws on failure.
UniqueFd open_file(const std::filesystem::path& path, int flags, int mode = 0);

// The whole content of a file.
std::string read_file(const std::filesystem::path& path);

// Flushes a directory's entries (a rename or creation inside it) to disk.
void sync_directory(const std::filesystem::path& dir);

// A buffer that content streams through, its bytes left as they are: zeroing a buffer of a
// MiB (and so touching every page of it) costs more than moving a small file through it.
class ChunkBuffer {
public:
    explicit ChunkBuffer(std::size_t size) : data_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}
    char* data() { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
};

// Replaces the file's content durably (see above). The file gets exactly `permissions`, set
// before it is visible under its name, so an owner-only file is never readable by others.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::filesystem::perms permissions);

// A file being written under a temporary name in `dir`, created readable and writable by its
// owner only. It is removed when dropped unless `commit` has moved it into place.
class TempFile {
public:
    explicit TempFile(const std::filesystem::path& dir);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write(std::string_view data);
    void set_permissions(std::filesystem::perms permissions);
    // Flushes the content to disk and closes the file; `commit` does it when not done yet.
    void finish();
    // Renames the finished file to `target` and flushes the target's directory.
    void commit(const std::filesystem::path& target);
    // Closes the file and renames it to `target` without flushing anything: the caller makes
    // the content and the rename durable later (fsync of the target, then of its directory),
    // before anything durable names it. A killed process loses nothing (the page cache
    // survives it); only a power loss can leave the target missing or short.
    void commit_unsynced(const std::filesystem::path& target);

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
    bool committed_ = false;
};

}  // namespace cedar::fs
