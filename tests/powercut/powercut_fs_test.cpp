// The power-cut file system itself: what a cut keeps and what it drops, for the ways programs
// write files, and SQLite's commits in WAL mode with synchronous=FULL.
#include "support/powercut_fs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <map>
#include <string>

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;

// Throws with the text of errno, so it has to follow directly on the system call it judges;
// another call in between could replace the error. Throwing also works inside the helpers and
// lambdas below, where a gtest ASSERT would only leave the innermost function.
void check(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
}

enum class Flush { no, yes };

// Writes `content` to `path` (created or truncated), flushed or not.
void put(const fs::path& path, const std::string& content, Flush flush) {
    // On an existing file O_TRUNC is a change of its own: the old bytes go at the open, before any
    // write. Replacing the 16 bytes of "a longer content" by "short" takes the file from 16 to 0
    // to 5 bytes, and undoing it must bring back all 16.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open " + path.string());
    check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "write");
    if (flush == Flush::yes) {
        // This flushes the file only. The name of a newly created file stays volatile until
        // flush_dir runs on its directory, and the close below flushes nothing.
        check(::fsync(fd) == 0, "fsync");
    }
    ::close(fd);
}

// Makes the names in `dir` durable by an fsync on the directory's own descriptor. The data of the
// files it names is not covered, nor is the name of `dir` in its parent.
void flush_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0 && ::fsync(fd) == 0, "fsync " + dir.string());
    ::close(fd);
}

// A file that cannot be opened reads as "", just like an empty one. tree_of calls this only for
// names it has found, so there a lost file shows as a missing key and not as empty text.
std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `dir` with its content, and every directory as "name/".
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Names relative to `dir` let the tree under the mount be compared with the one under the
        // backing directory. The slash added to a directory keeps it apart from an empty file,
        // since both map to "".
        auto name = fs::relative(entry.path(), dir).string();
        if (entry.is_directory()) {
            found[name + "/"] = "";
        } else {
            found[name] = text_of(entry.path());
        }
    }
    return found;
}

// One scenario. `after_cut` is the whole expected tree, so a leftover file such as "f.tmp" fails
// the comparison just as a missing one does.
struct Case {
    const char* name;
    // Runs on the mount; what it made durable before is kept by a sync.
    std::function<void(const fs::path&)> before;
    std::function<void(const fs::path&)> change;
    std::map<std::string, std::string> after_cut;
};

TEST(PowercutFs, a_cut_keeps_exactly_what_was_flushed) {
    const std::vector<Case> cases{
        {"a write without fsync is lost", [](auto& m) { put(m / "f", "", Flush::no); },
         [](auto& m) { put(m / "f", "data", Flush::no); }, {{"f", ""}}},
        {"a write with fsync is kept", [](auto& m) { put(m / "f", "", Flush::no); },
         [](auto& m) { put(m / "f", "data", Flush::yes); }, {{"f", "data"}}},
        {"a new file, flushed but never named durably, is gone", [](auto&) {},
         [](auto& m) { put(m / "f", "data", Flush::yes); }, {}},
        {"a new file whose directory is flushed but not itself is empty", [](auto&) {},
         [](auto& m) {
             // The flushed directory keeps the name, but the file's own durable size is still 0,
             // so the cut leaves "f" without its four bytes.
             put(m / "f", "data", Flush::no);
             flush_dir(m);
         },
         {{"f", ""}}},
        {"an overwrite in place and a truncation are undone", [](auto& m) { put(m / "f", "hello world", Flush::no); },
         [](auto& m) {
             int fd = ::open((m / "f").c_str(), O_WRONLY);
             // The three edits overlap: "hello world" (11 bytes) becomes "HELLO world", then
             // "HEL", then 9 bytes with zeros at 3 to 7 and "!" at 8. Getting the start back right
             // needs the old bytes put back in reverse order, together with the old size of 11.
             check(::pwrite(fd, "HELLO", 5, 0) == 5 && ::ftruncate(fd, 3) == 0 && ::pwrite(fd, "!", 1, 8) == 1, "edit");
             ::close(fd);
         },
         {{"f", "hello world"}}},
        {"a truncating open and a short write, flushed, are kept",
         [](auto& m) { put(m / "f", "a longer content", Flush::no); },
         [](auto& m) { put(m / "f", "short", Flush::yes); }, {{"f", "short"}}},
        {"a truncating open and a short write, not flushed, are undone",
         [](auto& m) { put(m / "f", "a longer content", Flush::no); },
         [](auto& m) { put(m / "f", "short", Flush::no); }, {{"f", "a longer content"}}},
        {"a rename without fsync of its directory is undone", [](auto& m) { put(m / "a", "A", Flush::no); },
         [](auto& m) { fs::rename(m / "a", m / "b"); }, {{"a", "A"}}},
        {"a rename with fsync of its directory is kept", [](auto& m) { put(m / "a", "A", Flush::no); },
         [](auto& m) {
             fs::rename(m / "a", m / "b");
             // One flush is enough here because both ends of the rename lie in the same directory.
             flush_dir(m);
         },
         {{"b", "A"}}},
        {"write-temp-then-rename without fsync of the data leaves an empty file",
         [](auto& m) { put(m / "f", "old", Flush::no); },
         [](auto& m) {
             put(m / "f.tmp", "new", Flush::no);
             fs::rename(m / "f.tmp", m / "f");
             // Now "f" durably names the new file, whose data was never flushed. The old file has
             // lost its durable name, so neither "old" nor "new" survives.
             flush_dir(m);
         },
         {{"f", ""}}},
        {"write-temp-then-rename without any fsync leaves the old file",
         [](auto& m) { put(m / "f", "old", Flush::no); },
         [](auto& m) {
             put(m / "f.tmp", "new", Flush::no);
             // With the directory unflushed, "f" goes back to the file holding "old", and "f.tmp"
             // disappears because that name was never durable either.
             fs::rename(m / "f.tmp", m / "f");
         },
         {{"f", "old"}}},
        {"write-temp-fsync-rename-fsync-directory keeps the new file",
         [](auto& m) { put(m / "f", "old", Flush::no); },
         [](auto& m) {
             // The order matters: the data is durable before the name can point at it, and the
             // directory flush comes after the rename so that it covers it. At no step could a cut
             // leave "f" empty.
             put(m / "f.tmp", "new", Flush::yes);
             fs::rename(m / "f.tmp", m / "f");
             flush_dir(m);
         },
         {{"f", "new"}}},
        {"an unlink is undone", [](auto& m) { put(m / "f", "F", Flush::no); }, [](auto& m) { fs::remove(m / "f"); },
         {{"f", "F"}}},
        {"a directory made, filled and flushed, in a parent never flushed, is gone", [](auto&) {},
         [](auto& m) {
             fs::create_directory(m / "d");
             put(m / "d" / "f", "F", Flush::yes);
             // This makes the listing of "d" durable, but the name "d" itself belongs to the
             // parent's listing. Without that name nothing leads to the flushed file.
             flush_dir(m / "d");
         },
         {}},
        {"an emptied and removed directory comes back with its files",
         [](auto& m) {
             fs::create_directories(m / "d" / "e");
             put(m / "d" / "e" / "f", "F", Flush::no);
         },
         [](auto& m) {
             // Innermost first, as fs::remove takes only empty directories. The cut has to undo a
             // removal in three listings: "f" in "e", "e" in "d" and "d" in the root.
             fs::remove(m / "d" / "e" / "f");
             fs::remove(m / "d" / "e");
             fs::remove(m / "d");
         },
         {{"d/", ""}, {"d/e/", ""}, {"d/e/f", "F"}}},
        {"a move between directories with only the target flushed leaves the file in both",
         [](auto& m) {
             fs::create_directories(m / "a");
             fs::create_directories(m / "b");
             put(m / "a" / "f", "F", Flush::no);
         },
         [](auto& m) {
             fs::rename(m / "a" / "f", m / "b" / "f");
             // Only the arrival in "b" becomes durable. The listing of "a" falls back to its last
             // flush, which still has "f", so the one file ends up under two names.
             flush_dir(m / "b");
         },
         {{"a/", ""}, {"b/", ""}, {"a/f", "F"}, {"b/f", "F"}}},
        {"a move between directories with only the source flushed loses the file",
         [](auto& m) {
             fs::create_directories(m / "a");
             fs::create_directories(m / "b");
             put(m / "a" / "f", "F", Flush::no);
         },
         [](auto& m) {
             fs::rename(m / "a" / "f", m / "b" / "f");
             // The reverse of the case above: the removal from "a" is durable and the arrival in
             // "b" is not. No durable name is left, so the file is lost although its content had
             // been synced.
             flush_dir(m / "a");
         },
         {{"a/", ""}, {"b/", ""}}},
        {"a replaced directory tree moved back in place",
         [](auto& m) {
             fs::create_directories(m / "d");
             put(m / "d" / "f", "old", Flush::no);
         },
         [](auto& m) {
             // Two different directories bear the name "d" in turn. The root is not flushed, so
             // "d" must lead to the first one again, and the second goes away with its file even
             // though both were flushed.
             fs::rename(m / "d", m / "gone");
             fs::create_directories(m / "d");
             put(m / "d" / "f", "new", Flush::yes);
             flush_dir(m / "d");
         },
         {{"d/", ""}, {"d/f", "old"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file system for each case, so no durable state carries over from the one before.
        PowercutFs powercut;
        const auto m = powercut.mount();
        c.before(m);
        // The setups write with Flush::no; this makes their files, names and directories durable
        // together, so the cut can undo only what `change` does.
        powercut.sync();
        c.change(m);
        powercut.cut();
        EXPECT_EQ(tree_of(m), c.after_cut);
        // The mount shows what programs see, the backing directory what is really stored.
        // Comparing both also catches a mount that still shows names or content from before the
        // cut.
        EXPECT_EQ(tree_of(powercut.backing()), c.after_cut);
        // What survived a cut is durable: a second one takes nothing more.
        powercut.cut();
        EXPECT_EQ(tree_of(m), c.after_cut);
    }
}

TEST(PowercutFs, readers_see_every_change_before_the_cut) {
    PowercutFs powercut;
    const auto m = powercut.mount();
    put(m / "f", "old", Flush::yes);
    flush_dir(m);
    put(m / "f", "new", Flush::no);
    fs::rename(m / "f", m / "g");
    // Neither the new content nor the new name has been flushed, yet both are visible: volatility
    // shows only at a cut.
    EXPECT_EQ((tree_of(m)), (std::map<std::string, std::string>{{"g", "new"}}));
    powercut.cut();
    EXPECT_EQ((tree_of(m)), (std::map<std::string, std::string>{{"f", "old"}}));
}

// A program that compares a file's ctime with the one it recorded must find the same ctime
// after a cut that only undid something around the file.
TEST(PowercutFs, a_restored_file_shows_its_ctime_from_before_the_undone_change) {
    PowercutFs powercut;
    const auto m = powercut.mount();
    put(m / "f", "content", Flush::yes);
    flush_dir(m);
    struct stat durable {};
    // Taken once content and name are durable and before the rename, so this is the ctime the cut
    // has to bring back.
    ASSERT_EQ(::stat((m / "f").c_str(), &durable), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a ctime tick apart
    fs::rename(m / "f", m / "g");
    put(m / "g", "changed", Flush::no);
    powercut.cut();
    struct stat restored {};
    ASSERT_EQ(::stat((m / "f").c_str(), &restored), 0);
    // No system call sets a ctime to a chosen value, and restoring the file moves it in the
    // backing directory. Equality therefore depends on the mount reporting the recorded ctime.
    EXPECT_EQ(restored.st_ctim.tv_sec, durable.st_ctim.tv_sec);
    EXPECT_EQ(restored.st_ctim.tv_nsec, durable.st_ctim.tv_nsec);
    EXPECT_EQ(restored.st_mtim.tv_nsec, durable.st_mtim.tv_nsec);
    EXPECT_EQ(text_of(m / "f"), "content");
}

TEST(PowercutFs, fdatasync_keeps_data_and_size_but_not_times) {
    PowercutFs powercut;
    const auto m = powercut.mount();
    put(m / "f", "old", Flush::no);
    powercut.sync();
    struct stat durable {};
    ASSERT_EQ(::stat((m / "f").c_str(), &durable), 0);
    int fd = ::open((m / "f").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new content", 11), 11);
    const struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    // Set after the write, which would otherwise move the mtime again, and before fdatasync, so
    // the change is pending when the flush comes. The chosen time is years away from the current
    // one, so comparing whole seconds is enough to tell which survived.
    ASSERT_EQ(::futimens(fd, times), 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    ::close(fd);
    powercut.cut();
    struct stat restored {};
    ASSERT_EQ(::stat((m / "f").c_str(), &restored), 0);
    // The size has to be durable along with the data: with the old size of 3 only "new" would be
    // left.
    EXPECT_EQ(text_of(m / "f"), "new content");
    EXPECT_EQ(restored.st_mtim.tv_sec, durable.st_mtim.tv_sec);
}

// A child commits `commits` transactions one by one on the mount and is killed without closing
// the database; the cut follows. Returns the rows that survived (-1: no readable table).
int rows_after_cut(PowercutFs& powercut, const char* synchronous, int commits) {
    const auto db = powercut.mount() / "test.sqlite";
    int ready[2];
    check(::pipe(ready) == 0, "pipe");
    pid_t child = ::fork();
    // The child leaves only through _exit or the kill, so exit handlers and stdio buffers copied
    // from the test process do not run a second time.
    if (child == 0) {
        sqlite3* c = nullptr;
        if (sqlite3_open(db.c_str(), &c) != SQLITE_OK) {
            ::_exit(1);
        }
        std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") + synchronous +
                            "; CREATE TABLE IF NOT EXISTS t (n INTEGER);";
        if (sqlite3_exec(c, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            ::_exit(1);
        }
        // Each INSERT runs outside an explicit transaction, so SQLite commits it by itself: 40
        // inserts are 40 commits.
        for (int n = 0; n < commits; ++n) {
            auto insert = "INSERT INTO t VALUES (" + std::to_string(n) + ")";
            if (sqlite3_exec(c, insert.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
                ::_exit(1);
            }
        }
        // Sent only after the last commit has returned. The child then waits with the database
        // open, because closing the last connection would checkpoint the WAL and hide whether the
        // commits themselves were flushed.
        char done = 'k';
        (void)!::write(ready[1], &done, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char done = 0;
    // Blocks until the byte or end of file. The parent has closed its own write end, so a child
    // that fails early gives a read of 0 here and not a hang.
    bool acknowledged = ::read(ready[0], &done, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (!acknowledged) {
        throw std::runtime_error("the child did not commit");
    }
    // The child is killed and reaped by now, as a cut requires that no process still uses the file
    // system.
    powercut.cut();

    sqlite3* c = nullptr;
    // Stays -1 if the database does not open or the table did not survive. Opening it again lets
    // SQLite recover the commits found in the WAL.
    int rows = -1;
    if (sqlite3_open(db.c_str(), &c) == SQLITE_OK) {
        sqlite3_stmt* count = nullptr;
        if (sqlite3_prepare_v2(c, "SELECT count(*) FROM t", -1, &count, nullptr) == SQLITE_OK &&
            sqlite3_step(count) == SQLITE_ROW) {
            rows = sqlite3_column_int(count, 0);
        }
        sqlite3_finalize(count);
    }
    sqlite3_close(c);
    return rows;
}

TEST(PowercutFs, sqlite_in_wal_mode_keeps_its_commits_only_with_synchronous_full) {
    {
        PowercutFs powercut;
        EXPECT_EQ(rows_after_cut(powercut, "FULL", 40), 40);
    }
    {
        // The same commits unflushed: the cut takes them, so the test above shows something.
        PowercutFs powercut;
        // How much an unflushed run keeps is left open: a lost table gives -1, which also counts
        // as fewer than 40.
        EXPECT_LT(rows_after_cut(powercut, "OFF", 40), 40);
    }
}

}  // namespace
}  // namespace cedar::testing
