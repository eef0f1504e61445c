// The filesystem writer on real directory trees: overwriting with the backup check, conflict
// files, deletions, staging names and downloads from a real cedar-grove node, content from
// another filesystem, and hostile relpaths and symbolic links that must never let a write
// reach outside the folder.
#include "engine/folder_writer.h"

#include "fs/beneath.h"
#include "fs/path_state.h"
#include "grid/capability.h"
#include "grid/grove_client.h"
#include "support/expect_failure.h"
#include "support/loop.h"
#include "support/node_suite.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cedar::engine {
namespace {

namespace stdfs = std::filesystem;
using testing::expect_failure;
using testing::run;

// A whole number of seconds in the past. A placed file that merely kept the time of its writing
// could not match it.
constexpr std::int64_t remote_mtime = 1700000000;

// mkdtemp replaces the X characters in the buffer it is given, so the pattern must be a writable
// string, and afterwards it holds the name of the created directory.
stdfs::path make_temp_dir(const stdfs::path& base) {
    std::string pattern = (base / "cedar-writer-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

// Missing parents are created and an existing file is truncated in place. The stream follows a
// symbolic link at the path, so a case that wants a link replaced removes it first.
void write(const stdfs::path& path, const std::string& content) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// An absent file reads as an empty string, the same as an empty one.
std::string read(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sets access and modification time alike, on a link itself rather than on its target. The ASSERT
// leaves just this helper, not the calling test, though the test is still marked failed.
void set_mtime(const stdfs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Everything below `root` as text: kind, link target or content, and modification time of
// each entry, links not followed. Two equal pictures mean nothing was changed.
std::map<std::string, std::string> picture(const stdfs::path& root) {
    std::map<std::string, std::string> entries;
    // The iterator does not descend through directory links, so a link to the outside directory
    // gives one entry. The root itself is not listed, and its own modification time is therefore
    // not compared.
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string what;
        // Links are asked for first because is_directory() follows them: a link to a directory
        // would otherwise be noted as "dir" and its target lost.
        if (entry.is_symlink()) {
            what = "link " + stdfs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            what = "dir";
        } else {
            what = "file " + read(entry.path());
        }
        // An entry might read "dir/victim" -> "file outside victim @seconds.nanoseconds". Access
        // times are left out, so reading the files here does not change the next picture.
        entries[entry.path().lexically_relative(root).string()] =
            what + " @" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return entries;
}

// Looks at direct children, not below them. extension() is the last suffix, so
// "f.txt.0123456789abcdef.snaptmp" is found.
std::vector<std::string> snaptmp_files(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
        if (entry.path().extension() == ".snaptmp") {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// A root holding the folder, its stash, and a directory outside the folder that links inside
// the folder point to. The outside directory must never change.
class WriterTest : public cedar::testing::NodeSuite<> {
protected:
    // By default the stash lies under the same root as the folder, and so on the same filesystem,
    // where a staged file can be moved by a rename.
    WriterTest() : WriterTest(stdfs::temp_directory_path()) {}
    // With another base the stash gets a temporary directory of its own there. The initializers
    // build on one another, so the order in which the members are declared below has to be kept.
    explicit WriterTest(const stdfs::path& stash_base)
        : root_(make_temp_dir(stdfs::temp_directory_path())),
          stash_root_(stash_base == stdfs::temp_directory_path() ? root_ : make_temp_dir(stash_base)),
          folder_(root_ / "folder"),
          stash_(stash_root_ / "stash"),
          outside_(root_ / "outside"),
          writer_(io_.get_executor(), folder_, stash_) {
        stdfs::create_directories(folder_);
        stdfs::create_directories(stash_);
        write(outside_ / "secret", "outside content");
        write(outside_ / "dir" / "victim", "outside victim");
        // An old time, so that even a rewrite with identical content shows up in the picture.
        set_mtime(outside_ / "secret", 1600000000);
        // Taken last, once the outside tree is complete; the destructor compares against it.
        outside_before_ = picture(outside_);
    }
    // Runs after each test of this fixture and of those derived from it, so no test needs its own
    // check of the outside directory. The comparison must come before the removal.
    ~WriterTest() override {
        EXPECT_EQ(picture(outside_), outside_before_) << "something outside the folder changed";
        stdfs::remove_all(root_);
        if (stash_root_ != root_) {
            stdfs::remove_all(stash_root_);
        }
    }

    // A staged download as download_content_to_staging leaves it.
    stdfs::path stage(const std::string& content, const std::string& name = "staged") {
        // Without a name, calls share one path: a second stage() overwrites what the first left
        // unless the writer has consumed it.
        write(stash_ / name, content);
        return stash_ / name;
    }
    // The same probe gives the `prior` that stands for the caller's examination and the state that
    // results are compared with.
    std::optional<fs::PathState> state_of(const stdfs::path& path) { return fs::get_pathinfo(path).state; }

    // Runs the coroutine to its end on io_; what it throws comes out here, where expect_failure
    // can catch it. An empty `prior` means that the caller found nothing at the path.
    fs::PathState overwrite(const std::string& relpath, const stdfs::path& staged,
                            std::optional<fs::PathState> prior) {
        return run(io_, writer_.mark_overwrite(relpath, remote_mtime, staged, prior));
    }
    void conflict(const std::string& relpath, const std::string& conflict_path, const stdfs::path& staged) {
        run(io_, writer_.mark_conflict(relpath, conflict_path, staged));
    }
    void remove(const std::string& relpath, std::optional<fs::PathState> prior = std::nullopt) {
        run(io_, writer_.mark_delete(relpath, prior));
    }

    // The new content is at `relpath` with the remote modification time, and `result` is what
    // a fresh probe reports.
    void expect_placed(const std::string& relpath, const std::string& content, const fs::PathState& result) {
        auto path = folder_ / relpath;
        // Before reading, which moves the access time.
        struct stat st {};
        // lstat, so that a link to a file with the right content does not pass for the file
        // itself.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(read(path), content);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mtim.tv_sec, remote_mtime);
        EXPECT_EQ(st.st_mtim.tv_nsec, 0);
        EXPECT_EQ(st.st_atim.tv_sec, remote_mtime);
        // The returned state must agree with the disk, or a later comparison would take the file
        // just placed for a local change.
        EXPECT_EQ(state_of(path), result);
    }

    // Declared ahead of writer_, which takes its executor, and so also destroyed after it.
    asio::io_context io_;
    stdfs::path root_;
    stdfs::path stash_root_;
    stdfs::path folder_;
    stdfs::path stash_;
    stdfs::path outside_;
    std::map<std::string, std::string> outside_before_;
    LocalCedarFolderFilesystem writer_;
};

// The name must depend on both inputs and on nothing that varies between runs, since a retry has
// to arrive at the same staging file.
TEST(StagingName, is_the_hex_digest_of_capability_text_and_relpath) {
    auto cap = grid::make_lit_capability("data");
    // Pins the input first: if the capability's text changes, the test stops here rather than
    // blaming the digest.
    ASSERT_EQ(cap.danger_real_capability_string(), "URI:LIT:mrqxiyi");
    EXPECT_EQ(staging_name(cap, "notes/plan\xc3\xa9.txt"),
              "dceae280fa1a7d1ad99bbb1b9e86ef4db08b5474730448124d3bbb1c97e3c22b");
    EXPECT_NE(staging_name(cap, "a"), staging_name(cap, "b"));
    EXPECT_NE(staging_name(cap, "a"), staging_name(grid::make_lit_capability("other"), "a"));
}

TEST_F(WriterTest, overwriting_an_unchanged_file_replaces_it_and_leaves_no_backup) {
    write(folder_ / "notes" / "plan.txt", "local version");
    // Probed after the write, so size and time match when the writer compares them with what it
    // set aside. That match is what allows the backup to go.
    auto prior = state_of(folder_ / "notes" / "plan.txt");
    auto staged = stage("remote version");

    auto result = overwrite("notes/plan.txt", staged, prior);

    expect_placed("notes/plan.txt", "remote version", result);
    EXPECT_TRUE(snaptmp_files(folder_ / "notes").empty());
    // Placing consumes the staged file; nothing stays behind in the stash.
    EXPECT_FALSE(stdfs::exists(staged));
}

// With no prior and nothing at the path the two agree, so the call returns normally instead of
// throwing BackupRetainedError.
TEST_F(WriterTest, writing_a_new_path_creates_its_parents_and_sets_nothing_aside) {
    auto result = overwrite("a/b/c/new.txt", stage("fresh"), std::nullopt);

    expect_placed("a/b/c/new.txt", "fresh", result);
    EXPECT_TRUE(snaptmp_files(folder_ / "a" / "b" / "c").empty());
}

// The remote content is placed in every case. The exception does not undo the write; it tells the
// caller where the differing local entry went.
TEST_F(WriterTest, a_local_entry_that_is_not_the_one_examined_is_kept_beside_the_new_file) {
    struct Case {
        std::string name;
        std::function<void(const stdfs::path&)> make_local;  // what stands at the path now
        bool caller_saw_file;  // the caller examined a regular file "seen" with mtime 1650000000
        std::string kept;      // what the set-aside file holds (content or link target)
    };
    // The state the caller examined: four bytes at a fixed time. The cases then depart from it in
    // one respect or another.
    auto seen_file = [](const stdfs::path& path) {
        write(path, "seen");
        set_mtime(path, 1650000000);
    };
    std::vector<Case> cases{
        {"grew after the check",
         [&](const stdfs::path& p) {
             seen_file(p);
             // Grows from 4 to 13 bytes while the time is put back to the examined one, so the
             // size alone has to give the change away.
             write(p, "seen and more");
             set_mtime(p, 1650000000);
         },
         true, "seen and more"},
        {"modified after the check",
         [&](const stdfs::path& p) {
             seen_file(p);
             // Still 4 bytes, but one second later, so here the time alone has to give it away.
             write(p, "SEEN");
             set_mtime(p, 1650000001);
         },
         true, "SEEN"},
        {"appeared after the check", [&](const stdfs::path& p) { write(p, "new local"); }, false, "new local"},
        {"replaced by a link to a file outside",
         [&](const stdfs::path& p) { stdfs::create_symlink(outside_ / "secret", p); }, true, "link"},
        {"a link to a missing file", [&](const stdfs::path& p) { stdfs::create_symlink(root_ / "nowhere", p); },
         false, "link"},
        {"a directory", [&](const stdfs::path& p) { write(p / "inner", "x"); }, false, "dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = folder_ / "case";
        // Clears the entry set aside by the previous case, which would otherwise be counted as a
        // second one below.
        stdfs::remove_all(dir);
        stdfs::create_directories(dir);
        auto path = dir / "f.txt";
        std::optional<fs::PathState> prior;
        if (c.caller_saw_file) {
            seen_file(path);
            prior = state_of(path);
            // Only the probed state is needed. The path has to be free again because creating a
            // symbolic link or a directory there would fail on an existing file.
            stdfs::remove(path);
        }
        c.make_local(path);

        auto error = expect_failure<BackupRetainedError>([&] { overwrite("case/f.txt", stage("remote"), prior); });

        EXPECT_EQ(read(path), "remote");
        auto kept = snaptmp_files(dir);
        // An ASSERT, because the lines below index the first element.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(error.path, dir / kept[0]);
        // A start after a crash puts it back by this name.
        EXPECT_EQ(kept[0].rfind("f.txt.", 0), 0u) << kept[0];
        // The entry was moved to a side name, as the new file needs its place. A refused deletion
        // reports true here, with the original path.
        EXPECT_FALSE(error.kept_in_place);
        EXPECT_EQ(std::string(error.what()),
                  "Local backup " + (dir / kept[0]).string() + " has unexpected modification-time; not deleting!");
        if (c.kept == "link") {
            // is_symlink looks at the link itself, so this also holds for the link whose target
            // does not exist.
            EXPECT_TRUE(stdfs::is_symlink(error.path));
        } else if (c.kept == "dir") {
            // A directory is set aside whole, with what it contains.
            EXPECT_EQ(read(error.path / "inner"), "x");
        } else {
            EXPECT_EQ(read(error.path), c.kept);
        }
    }
}

TEST_F(WriterTest, the_retained_backup_becomes_the_conflict_file) {
    write(folder_ / "doc.txt", "local edit");
    // An empty prior while the file exists is a sure mismatch, which yields a retained backup to
    // work with.
    auto error = expect_failure<BackupRetainedError>([&] { overwrite("doc.txt", stage("remote"), std::nullopt); });

    // The source lies in the folder this time, not in the stash; mark_conflict has to accept both
    // and move the file away from its side name.
    conflict("doc.txt", "doc.txt.conflict-laptop", error.path);

    EXPECT_EQ(read(folder_ / "doc.txt"), "remote");
    EXPECT_EQ(read(folder_ / "doc.txt.conflict-laptop"), "local edit");
    EXPECT_TRUE(snaptmp_files(folder_).empty());
}

TEST_F(WriterTest, a_conflict_file_never_replaces_an_earlier_one_and_leaves_the_file_alone) {
    write(folder_ / "sub" / "doc.txt", "local");
    write(folder_ / "sub" / "doc.txt.conflict-laptop", "older conflict");
    auto before = state_of(folder_ / "sub" / "doc.txt");

    // The plain name is taken, so this call gets "-2" and the next one "-3". The third call uses a
    // free name, below a directory that does not exist yet.
    conflict("sub/doc.txt", "sub/doc.txt.conflict-laptop", stage("theirs"));
    conflict("sub/doc.txt", "sub/doc.txt.conflict-laptop", stage("theirs again"));
    conflict("new/doc.txt", "new/doc.txt.conflict-phone", stage("other"));

    EXPECT_EQ(read(folder_ / "sub" / "doc.txt.conflict-laptop"), "older conflict");
    EXPECT_EQ(read(folder_ / "sub" / "doc.txt.conflict-laptop-2"), "theirs");
    EXPECT_EQ(read(folder_ / "sub" / "doc.txt.conflict-laptop-3"), "theirs again");
    // Writing a conflict file must not disturb the file it belongs to, in size or in time.
    EXPECT_EQ(state_of(folder_ / "sub" / "doc.txt"), before);
    EXPECT_EQ(read(folder_ / "new" / "doc.txt.conflict-phone"), "other");
    // The relpath is not created either: just the conflict file appears.
    EXPECT_FALSE(stdfs::exists(folder_ / "new" / "doc.txt"));
}

TEST_F(WriterTest, content_from_neither_the_stash_nor_the_folder_is_refused) {
    // The second path begins with the folder's own path and leaves it through "..". The third
    // shares the leading characters of the stash path without lying in it, so comparing bare
    // string prefixes would let it through.
    for (auto source : {outside_ / "secret", folder_ / ".." / "outside" / "secret", root_ / "stash-other" / "x"}) {
        SCOPED_TRACE(source.string());
        expect_failure<fs::UnsafePathError>([&] { conflict("a.txt", "a.txt.conflict-x", source); });
        expect_failure<fs::UnsafePathError>([&] { overwrite("a.txt", source, std::nullopt); });
    }
    EXPECT_TRUE(stdfs::is_empty(folder_));
}

// The prior still describes a file in the second and third call, yet finding nothing there is no
// mismatch: the wanted result is already reached.
TEST_F(WriterTest, deleting_removes_the_file_examined_and_accepts_what_is_already_gone) {
    write(folder_ / "d" / "gone.txt", "bye");
    auto prior = state_of(folder_ / "d" / "gone.txt");

    remove("d/gone.txt", prior);
    remove("d/gone.txt", prior);
    remove("missing/parent/file.txt", prior);

    EXPECT_FALSE(stdfs::exists(folder_ / "d" / "gone.txt"));
    // The parent stays although the deletion emptied it; is_empty would throw if it were gone.
    EXPECT_TRUE(stdfs::is_empty(folder_ / "d"));
}

// Unlike an overwrite, a deletion has no new content that needs the name, so a differing entry
// stays at its own path.
TEST_F(WriterTest, a_deletion_keeps_in_place_whatever_is_not_the_file_examined) {
    struct Case {
        std::string name;
        std::function<void(const stdfs::path&)> change;  // applied after the caller's check
        bool caller_saw_file;  // the caller examined "seen" with mtime 1650000000
    };
    std::vector<Case> cases{
        {"saved again, longer", [](const stdfs::path& p) { write(p, "seen, then saved again"); }, true},
        {"same size, later time",
         [](const stdfs::path& p) {
             // Same length as "seen", so only the later time set next tells the two apart.
             write(p, "SEEN");
             set_mtime(p, 1650000001);
         },
         true},
        {"appeared after the check", [](const stdfs::path& p) { write(p, "new local"); }, false},
        {"replaced by a link", [&](const stdfs::path& p) {
             // The examined file has to go first, since create_symlink fails on an existing path.
             stdfs::remove(p);
             stdfs::create_symlink(outside_ / "secret", p);
         }, true},
        {"replaced by a directory", [](const stdfs::path& p) {
             stdfs::remove(p);
             write(p / "inner", "x");
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = folder_ / "case";
        stdfs::remove_all(dir);
        auto path = dir / "f.txt";
        std::optional<fs::PathState> prior;
        if (c.caller_saw_file) {
            write(path, "seen");
            set_mtime(path, 1650000000);
            prior = state_of(path);
        } else {
            stdfs::create_directories(dir);
        }
        c.change(path);
        // Taken after the change, so it shows the entry that the refused deletion has to leave as
        // it is.
        auto before = picture(dir);

        auto error = expect_failure<BackupRetainedError>([&] { remove("case/f.txt", prior); });

        EXPECT_TRUE(error.kept_in_place);
        EXPECT_EQ(error.path, path);
        // Only the change times differ from before: what was there is there, and nothing else.
        auto after = picture(dir);
        EXPECT_EQ(after, before);
    }
}

TEST_F(WriterTest, hostile_relpaths_are_refused_with_nothing_touched) {
    // A real file, so that spellings such as "a//b.txt" or "./a/b.txt" would reach something if
    // they were normalised instead of refused.
    write(folder_ / "a" / "b.txt", "local");
    auto staged = stage("remote");
    // The last entry is built with its length, 10 characters including the NUL. Without the length
    // the string would end after "a/b.txt", which is a valid relpath.
    std::vector<std::string> relpaths{
        "",
        "/etc/passwd",
        (outside_ / "secret").string(),
        "../outside/secret",
        "a/../../outside/secret",
        "..",
        ".",
        "./a/b.txt",
        "a/./b.txt",
        "a//b.txt",
        "a/b.txt/",
        std::string("a/b.txt\0/x", 10),
    };
    // Covers folder, stash and outside directory together. It also proves that the staged file,
    // reused in every round, survives the refusals.
    auto folder_before = picture(root_);
    for (const auto& relpath : relpaths) {
        SCOPED_TRACE(relpath);
        expect_failure<fs::UnsafePathError>([&] { overwrite(relpath, staged, std::nullopt); });
        // Either argument of a conflict can be the bad one: here the conflict path, in the next
        // call the relpath.
        expect_failure<fs::UnsafePathError>([&] { conflict("a/b.txt", relpath, staged); });
        expect_failure<fs::UnsafePathError>([&] { conflict(relpath, "a/b.txt.conflict-x", staged); });
        expect_failure<fs::UnsafePathError>([&] { remove(relpath); });
        auto cap = grid::make_lit_capability("data");
        expect_failure<fs::UnsafePathError>([&] {
            // The relpath has to be refused before the node is asked. A failed request to this
            // address would not be the expected UnsafePathError.
            grid::GroveClient unused(io_.get_executor(), "http://127.0.0.1:9/");
            run(io_, writer_.download_content_to_staging(relpath, cap, unused));
        });
    }
    EXPECT_EQ(picture(root_), folder_before);
}

// This concerns links on the way to the last component. A link standing at the last component
// itself is set aside by an overwrite, as tested above.
TEST_F(WriterTest, links_in_directory_components_are_never_followed) {
    // Links to a directory outside, to one inside the folder, and nested below a real directory.
    stdfs::create_directories(folder_ / "real");
    stdfs::create_directory_symlink(outside_ / "dir", folder_ / "out");
    stdfs::create_directory_symlink(folder_ / "real", folder_ / "in");
    stdfs::create_directory_symlink(outside_, folder_ / "real" / "deep");
    auto staged = stage("remote");
    auto before = picture(root_);
    // "in/x.txt" is refused although its link stays inside the folder: what counts is the link,
    // not where it leads. "out/missing/below.txt" checks that no parent directories get created
    // through a link.
    for (std::string relpath : {"out/victim", "out/new.txt", "in/x.txt", "real/deep/secret", "real/deep/dir/victim",
                                "out/missing/below.txt"}) {
        SCOPED_TRACE(relpath);
        auto error = expect_failure<fs::UnsafePathError>([&] { overwrite(relpath, staged, std::nullopt); });
        EXPECT_NE(std::string(error.what()).find("symbolic link"), std::string::npos) << error.what();
        // The relpath is harmless here, so the refusal must come from checking the conflict path.
        expect_failure<fs::UnsafePathError>([&] { conflict("a.txt", relpath + ".conflict-x", staged); });
        expect_failure<fs::UnsafePathError>([&] { remove(relpath); });
    }
    EXPECT_EQ(picture(root_), before);
}

TEST_F(WriterTest, a_file_where_a_directory_is_needed_is_reported_and_kept) {
    write(folder_ / "plain.txt", "local");
    auto staged = stage("remote");
    auto before = picture(root_);

    // Missing parents are created, but an existing file in their place must not be replaced by a
    // directory. The error names that file, not the requested child.
    auto error = expect_failure<fs::NotADirectoryError>([&] { overwrite("plain.txt/child", staged, std::nullopt); });
    EXPECT_EQ(std::string(error.what()),
              "Wanted to write a subdir of " + (folder_ / "plain.txt").string() + " but it's not a directory");
    EXPECT_EQ(error.path, folder_ / "plain.txt");
    // A missing parent counts as already deleted; a parent that is a file is reported.
    expect_failure<fs::NotADirectoryError>([&] { remove("plain.txt/child"); });
    EXPECT_EQ(picture(root_), before);
}

// Empty when the path cannot be examined, for instance where there is no /dev/shm.
std::optional<dev_t> device_of(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? std::optional(st.st_dev) : std::nullopt;
}

// A directory on another filesystem than the temporary directory's: /dev/shm where it is one,
// otherwise a tmpfs mounted for this process alone, in a mount namespace of its own (which
// takes root, as CI has). Empty, with the reason in `why`, when neither can be had.
stdfs::path other_filesystem(std::string& why) {
    // Both are static, so the search and a possible mount happen once per process. The failure
    // text is declared first because the initializer of `found` writes to it.
    static std::string failure;
    static const stdfs::path found = []() -> stdfs::path {
        const auto temp = device_of(stdfs::temp_directory_path());
        // Existing is not enough: if the temporary directory is on the same device, this would be
        // no second filesystem.
        if (auto shm = device_of("/dev/shm"); shm && shm != temp) return "/dev/shm";
        // Reads errno, so it must be called directly after the call that failed.
        auto refuse = [](const char* what) {
            failure = fmt::format("{}: {}", what, std::strerror(errno));
            return stdfs::path();
        };
        if (::unshare(CLONE_NEWNS) != 0) return refuse("unshare(CLONE_NEWNS)");
        // Private, so that the mount below stays in this process's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return refuse("making / private");
        }
        // The mount point is a directory of the shared filesystem: it goes, unmounted, when
        // the process ends, so that no run leaves one behind.
        struct MountPoint {
            stdfs::path path = make_temp_dir(stdfs::temp_directory_path());
            ~MountPoint() {
                ::umount2(path.c_str(), MNT_DETACH);
                // The overload with an error code keeps a failed removal from throwing out of a
                // destructor while the process ends.
                std::error_code ignored;
                stdfs::remove(path, ignored);
            }
        };
        // Static, so the mount outlives this lambda and serves later fixtures. If mounting fails,
        // the directory is still removed at exit.
        static const MountPoint point;
        if (::mount("tmpfs", point.path.c_str(), "tmpfs", 0, "size=64m") != 0) return refuse("mounting a tmpfs");
        return point.path;
    }();
    why = failure;
    return found;
}

// The stash on another filesystem than the folder (tmpfs against the disk), as when the
// configuration directory and the folder lie on different disks.
class CrossFilesystemWriterTest : public WriterTest {
protected:
    // stash_base() is static because it runs before the base class has been constructed.
    CrossFilesystemWriterTest() : WriterTest(stash_base()) {}
    void SetUp() override {
        ASSERT_TRUE(device_of(folder_) && device_of(stash_));
        // Without a second filesystem the test fails with the reason instead of passing on a
        // single one. The check sits in SetUp because gtest's ASSERT macros cannot be used in a
        // constructor.
        ASSERT_NE(*device_of(folder_), *device_of(stash_)) << "no second filesystem for the stash: " << why_;
    }

private:
    static stdfs::path stash_base() {
        std::string why;
        auto other = other_filesystem(why);
        // The fallback lets the fixture be built anyway; SetUp then finds equal devices and
        // reports it.
        return other.empty() ? stdfs::temp_directory_path() : other;
    }
    // Asks a second time only for the reason; the answer is already stored, so nothing is mounted
    // again.
    std::string why_ = [] {
        std::string why;
        other_filesystem(why);
        return why;
    }();
};

// A rename cannot cross filesystems, so the content has to be copied and the staged file removed
// afterwards, with the same visible result as a rename.
TEST_F(CrossFilesystemWriterTest, content_from_another_filesystem_is_placed_whole) {
    // 3145745 bytes: several megabytes plus an odd remainder, so a copy working in blocks also has
    // to handle a short last one.
    std::string big(3 * 1024 * 1024 + 17, 'b');
    write(folder_ / "f.txt", "local");
    auto prior = state_of(folder_ / "f.txt");
    auto staged = stage(big, "big");

    auto result = overwrite("f.txt", staged, prior);

    expect_placed("f.txt", big, result);
    EXPECT_FALSE(stdfs::exists(staged));
    EXPECT_TRUE(snaptmp_files(folder_).empty());

    // The copy goes to the next free conflict name, the earlier conflict file staying.
    write(folder_ / "g.txt.conflict-x", "older");
    conflict("g.txt", "g.txt.conflict-x", stage("theirs", "small"));
    EXPECT_EQ(read(folder_ / "g.txt.conflict-x"), "older");
    EXPECT_EQ(read(folder_ / "g.txt.conflict-x-2"), "theirs");
    EXPECT_FALSE(stdfs::exists(stash_ / "small"));
    // The three are f.txt and the two conflict files; a leftover of the copying would make it
    // four.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(folder_), stdfs::directory_iterator()), 3);
}

// Downloads from a real node.
class DownloadTest : public WriterTest {
protected:
    // The data is taken by value, so that it lives in the coroutine's own frame while the upload
    // is suspended.
    static asio::awaitable<std::shared_ptr<grid::Capability>> upload(grid::GroveClient& client, std::string data) {
        co_return std::make_shared<grid::Capability>(co_await client.create_immutable(std::move(data)));
    }

    // Shares io_ with the writer, so one run() drives both sides of a download. As a member of the
    // derived class it is destroyed before io_.
    grid::GroveClient client_{io_.get_executor(), grid::read_node_url(node_->node_dir())};
};

TEST_F(DownloadTest, content_streams_into_its_staging_name_and_a_retry_truncates_it) {
    std::string content;
    // Counting lines make the content differ along its length, so a lost, repeated or misplaced
    // piece would show. The loop stops with the first line that reaches 2 MiB.
    for (int i = 0; content.size() < 2 * 1024 * 1024; ++i) {
        content += std::to_string(i) + "\n";
    }
    auto cap = *run(io_, upload(client_, content));
    auto expected = stash_ / staging_name(cap, "docs/report.txt");
    // The earlier attempt is longer than the real content: without truncation its tail would
    // survive and fail the comparison.
    write(expected, content + "left over from a failed attempt");

    auto staged = run(io_, writer_.download_content_to_staging("docs/report.txt", cap, client_));

    EXPECT_EQ(staged, expected);
    EXPECT_EQ(read(staged), content);
    // Hands the downloaded file straight on to be placed, so the path from node to folder is
    // covered in one go.
    auto result = overwrite("docs/report.txt", staged, std::nullopt);
    expect_placed("docs/report.txt", content, result);
}

TEST_F(DownloadTest, a_failed_download_is_reported) {
    // Made up rather than uploaded, so the node has no content for it.
    auto missing = grid::make_chk_capability(std::string(16, 'm'), std::string(32, 'u'), 1, 1, 4096);
    expect_failure<grid::GroveAPIError>(
        [&] { run(io_, writer_.download_content_to_staging("x.txt", missing, client_)); });
    // Downloading writes to the stash, so a failure must leave no trace in the folder.
    EXPECT_TRUE(stdfs::is_empty(folder_));
}

}  // namespace
}  // namespace cedar::engine
