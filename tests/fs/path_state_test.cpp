/*
 * Checks what get_pathinfo reports for different kinds of path, and the conversions between
 * seconds and nanoseconds behind its times. Only a regular file carries a state of size,
 * modification time and change time; other kinds and missing paths have none. Expected times pass
 * through the same conversion as the stored ones, so both sides round alike. Each filesystem test
 * has its own temporary directory.
 */
#include "fs/path_state.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace cedar::fs {
namespace {

namespace stdfs = std::filesystem;

struct PathStateTest : ::testing::Test {
    stdfs::path dir;
    void SetUp() override {
        char templ[] = "/tmp/cedar-pathstate-XXXXXX";
        dir = ::mkdtemp(templ);
    }
    void TearDown() override { stdfs::remove_all(dir); }
    stdfs::path write(const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return dir / name;
    }
};

TEST_F(PathStateTest, regular_file_gives_a_stable_state) {
    auto file = write("three", "abc");
    auto info = get_pathinfo(file);
    EXPECT_TRUE(info.exists);
    EXPECT_TRUE(info.is_file);
    EXPECT_FALSE(info.is_dir || info.is_link);
    // An assertion that ends the test, because the next line dereferences the optional.
    ASSERT_TRUE(info.state);
    EXPECT_EQ(info.state->size, 3);
    EXPECT_EQ(get_pathinfo(file).state, info.state);
}

// Reads the change time straight from lstat, as an independent source for the expected value. It
// uses EXPECT because gtest's ASSERT macros need a function returning void.
struct timespec recorded_ctime(const stdfs::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0);
    return st.st_ctim;
}

// The times are set or recorded rather than waited for: the change time moves in steps of the
// kernel's clock tick, so a test that slept "long enough" would only usually pass.
TEST_F(PathStateTest, state_reads_the_modification_and_change_times_a_permission_change_moves_only_ctime) {
    auto file = write("f", "x");
    // The entries are access time and modification time. The change time cannot be set this way;
    // the kernel updates it itself, so it is read back below.
    const struct timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    auto before = *get_pathinfo(file).state;
    EXPECT_EQ(before.mtime_ns, seconds_to_ns(1700000000.25));
    auto set_at = recorded_ctime(file);
    // The expected value goes through a double on purpose: near 1.7e9 seconds a double moves in
    // steps of about 240 ns, so comparing with the exact tv_nsec could fail.
    EXPECT_EQ(before.ctime_ns, seconds_to_ns(set_at.tv_sec + set_at.tv_nsec * 1e-9));

    // A mode change touches neither content nor modification time, so size and mtime_ns must stay
    // equal while ctime_ns follows the inode.
    stdfs::permissions(file, stdfs::perms::owner_read, stdfs::perm_options::replace);
    auto after = *get_pathinfo(file).state;
    auto changed_at = recorded_ctime(file);
    EXPECT_EQ(after.ctime_ns, seconds_to_ns(changed_at.tv_sec + changed_at.tv_nsec * 1e-9));
    EXPECT_EQ(after.mtime_ns, before.mtime_ns);
    EXPECT_EQ(after.size, before.size);
}

TEST_F(PathStateTest, kinds_missing_paths_and_errors) {
    auto target = write("target", "x");
    stdfs::create_symlink(target, dir / "link");
    stdfs::create_symlink(dir / "nowhere", dir / "dangling");
    stdfs::create_directory(dir / "sub");
    ::mkfifo((dir / "pipe").c_str(), 0600);

    struct Case {
        std::string name;
        bool exists, is_file, is_dir, is_link;
    };
    // Links are not followed: "link" points to a regular file yet is not reported as one, and
    // "dangling" exists although its target does not. A pipe exists but sets none of the three
    // kind flags.
    for (const auto& c : std::vector<Case>{{"link", true, false, false, true},
                                           {"dangling", true, false, false, true},
                                           {"sub", true, false, true, false},
                                           {"pipe", true, false, false, false},
                                           {"missing", false, false, false, false}}) {
        SCOPED_TRACE(c.name);
        auto info = get_pathinfo(dir / c.name);
        EXPECT_EQ(info.exists, c.exists);
        EXPECT_EQ(info.is_file, c.is_file);
        EXPECT_EQ(info.is_dir, c.is_dir);
        EXPECT_EQ(info.is_link, c.is_link);
        EXPECT_FALSE(info.state);
    }
    // Below a regular file is not "missing": the parent is not a directory.
    EXPECT_THROW(get_pathinfo(target / "child"), stdfs::filesystem_error);
}

TEST(TimeConversion, truncates_and_floors_as_stored) {
    EXPECT_EQ(seconds_to_ns(1.5), 1500000000);
    EXPECT_EQ(seconds_to_ns(-0.5), -500000000);
    EXPECT_EQ(seconds_to_ns(std::int64_t{3}), 3000000000);
    EXPECT_EQ(ns_to_seconds(1999999999), 1);
    // Rounding goes down, not toward zero: -1 ns belongs to second -1, where plain integer
    // division would give 0.
    EXPECT_EQ(ns_to_seconds(-1), -1);
    EXPECT_EQ(ns_to_seconds(-1000000000), -1);
    EXPECT_EQ(ns_to_seconds(std::nullopt), std::nullopt);
    EXPECT_EQ(ns_to_seconds_float(1500000000), 1.5);
    EXPECT_EQ(ns_to_seconds_float(std::nullopt), std::nullopt);
    // Null equals only null: the stored state of a deleted path is not a state of zeros.
    EXPECT_NE(PathState{}, (PathState{0, 0, 0}));
    // One empty field is enough to make two states differ, even when the others match.
    EXPECT_NE((PathState{1, 2, 3}), (PathState{1, 2, std::nullopt}));
}

}  // namespace
}  // namespace cedar::fs
