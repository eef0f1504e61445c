/*
 * Exercises the file helpers against a real directory: atomic writes, reads, temporary files and
 * descriptor ownership. Each test works in a fresh directory that TearDown removes with its
 * contents. Leftover temporary files are found by listing that directory, so a test must account
 * for every name it creates there. Descriptor ownership is checked by asking the kernel whether
 * the number is still open.
 */
#include "fs/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cedar::fs {
namespace {

namespace stdfs = std::filesystem;
using stdfs::perms;

struct FilesTest : ::testing::Test {
    stdfs::path dir;
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char templ[] = "/tmp/cedar-files-XXXXXX";
        dir = ::mkdtemp(templ);
    }
    void TearDown() override { stdfs::remove_all(dir); }

    // Directory order is unspecified, so the tests compare the whole list only when it has one
    // entry at most.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : stdfs::directory_iterator(dir)) result.push_back(entry.path().filename().string());
        return result;
    }
};

// Only EBADF means closed. The check sees the number and not its owner, so a number reused by a
// later open would also count as open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST_F(FilesTest, atomic_write_replaces_content_with_exact_permissions_and_no_leftovers) {
    // The umask must not widen or narrow what the caller asked for.
    auto old_umask = ::umask(0077);
    // With umask 0077 a plain create asking for 0604 would end up as 0600.
    write_file_atomically(dir / "public", "first", perms::owner_read | perms::owner_write | perms::others_read);
    ::umask(0);
    write_file_atomically(dir / "secret", "one", perms::owner_read | perms::owner_write);
    write_file_atomically(dir / "secret", "two", perms::owner_read | perms::owner_write);
    ::umask(old_umask);

    EXPECT_EQ(read_file(dir / "public"), "first");
    EXPECT_EQ(read_file(dir / "secret"), "two");
    EXPECT_EQ(stdfs::status(dir / "public").permissions(), perms::owner_read | perms::owner_write | perms::others_read);
    EXPECT_EQ(stdfs::status(dir / "secret").permissions(), perms::owner_read | perms::owner_write);
    // Three writes leave two names: the second "secret" replaced the first, and no temporary file
    // remains.
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(FilesTest, failures_are_filesystem_errors_naming_the_path) {
    try {
        write_file_atomically(dir / "missing" / "file", "x", perms::owner_read);
        FAIL() << "expected a failure";
    } catch (const stdfs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        // The error names the missing directory, not the file that was to be written in it.
        EXPECT_EQ(e.path1(), dir / "missing");
    }
    EXPECT_THROW(read_file(dir / "absent"), stdfs::filesystem_error);
    // On Linux a directory can be opened read-only and fails only when read, so an error from that
    // later step must be reported too.
    EXPECT_THROW(read_file(dir), stdfs::filesystem_error);
}

TEST_F(FilesTest, temporary_file_is_removed_unless_committed) {
    {
        TempFile dropped(dir);
        dropped.write("partial");
        EXPECT_TRUE(stdfs::exists(dropped.path()));
    }
    EXPECT_TRUE(names().empty());

    TempFile kept(dir);
    kept.write(std::string(100000, 'k'));
    kept.commit(dir / "kept");
    // The temporary name is already gone here although the object is still alive.
    EXPECT_EQ(names(), std::vector<std::string>{"kept"});
    EXPECT_EQ(read_file(dir / "kept"), std::string(100000, 'k'));
    EXPECT_EQ(stdfs::status(dir / "kept").permissions(), perms::owner_read | perms::owner_write);
}

TEST_F(FilesTest, unique_fd_closes_exactly_once_and_moves_ownership) {
    int raw = -1;
    {
        auto fd = open_file(dir, O_RDONLY | O_DIRECTORY);
        raw = fd.get();
        UniqueFd moved(std::move(fd));
        EXPECT_FALSE(fd);
        EXPECT_EQ(moved.get(), raw);
        UniqueFd assigned;
        assigned = std::move(moved);
        EXPECT_TRUE(is_open(raw));
    }
    // This has to come before the next open, which may be given the same number.
    EXPECT_FALSE(is_open(raw));

    auto released = open_file(dir, O_RDONLY | O_DIRECTORY);
    int kept = released.release();
    // After release() the object owns nothing, so reset() must leave the descriptor open and the
    // test closes it itself.
    released.reset();
    EXPECT_TRUE(is_open(kept));
    ::close(kept);
}

}  // namespace
}  // namespace cedar::fs
