// Durable file operations of the node's store: every file the node keeps is written to a
// temporary name, flushed to disk and renamed into place, and the directory is flushed too,
// so that a crash leaves either the old or the new file, never a torn one.
#pragma once

#include <filesystem>
#include <string_view>

namespace cedar::grove {

// Flushes a directory's entries (a rename or creation inside it) to disk.
void sync_directory(const std::filesystem::path& dir);

void write_file_atomically(const std::filesystem::path& path, std::string_view content, int mode = 0644);

// A file being written under a temporary name in `dir`. It is removed when dropped unless
// `commit` has moved it into place.
class TempFile {
public:
    explicit TempFile(const std::filesystem::path& dir);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write(std::string_view data);
    // Flushes the content to disk and closes the file.
    void finish();
    // Renames the finished file to `target` and flushes the target's directory.
    void commit(const std::filesystem::path& target);

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace cedar::grove
