/*
 * Replaces a file by writing a temporary one, flushing it, renaming it over the target and
 * flushing the directory so that the rename lasts too. TempFile owns both descriptor and temporary
 * name: writes come first, then finish(), which commit() runs itself if still due.
 */
#include "grove/files.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace cedar::grove {

namespace {

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(std::string(what), path, std::error_code(errno, std::generic_category()));
}

}  // namespace

void sync_directory(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open directory", dir);
    }
    int result = ::fsync(fd);
    ::close(fd);
    if (result != 0) {
        fail("cannot flush directory", dir);
    }
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content, int mode) {
    // Created in the target's own directory because rename() cannot cross file systems.
    TempFile file(path.parent_path());
    file.write(content);
    file.finish();
    ::chmod(file.path().c_str(), static_cast<mode_t>(mode));
    file.commit(path);
}

TempFile::TempFile(const std::filesystem::path& dir) {
    std::string pattern = (dir / ".tmp-XXXXXX").string();
    // mkostemp fills in the X's in place, so `pattern` then holds the real name.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
        fail("cannot create temporary file", dir);
    }
    path_ = pattern;
}

TempFile::~TempFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!committed_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

void TempFile::write(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                // Interrupted before any byte was written, so the same data is offered again.
                continue;
            }
            fail("cannot write", path_);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TempFile::finish() {
    if (::fsync(fd_) != 0) {
        fail("cannot flush", path_);
    }
    int fd = fd_;
    // Cleared before close(), so the destructor cannot close the same number again if closing
    // fails.
    fd_ = -1;
    if (::close(fd) != 0) {
        fail("cannot close", path_);
    }
}

void TempFile::commit(const std::filesystem::path& target) {
    if (fd_ >= 0) {
        finish();
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        fail("cannot rename", path_);
    }
    // Set before the directory flush: the temporary name is already gone, even if that flush
    // throws.
    committed_ = true;
    sync_directory(target.parent_path());
}

}  // namespace cedar::grove
