// The two searches of the local scanner against a real folder database and a real directory
// tree: what counts as new or changed, what is skipped and reported, what counts as deleted,
// and that the walk never leaves the folder through a symbolic link.
#include "engine/scanner.h"

#include "async/cooperator.h"
#include "config/folder_fixture.h"
#include "fs/path_state.h"
#include "status/status.h"
#include "support/files.h"
#include "support/loop.h"
#include "recording_status.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

namespace cedar::engine {
namespace {

using testing::write_file;

using testing::run;

// Each helper runs one search to its end against the fixture's folder and returns the hits as
// relpaths, in the order the search reported them. Both report to the same status recorder, so
// errors add up over every search a test makes.
class ScannerSearchTest : public testing::FolderTest {
protected:
    // The callback gets paths under the folder and cuts them down to relpaths. It holds a
    // reference to a local vector, which is sound because run() drives the search to its end
    // before the vector is returned. A WalkSeen passed in is filled by the walk, ready to be
    // handed to deleted().
    std::vector<std::string> updated(WalkSeen* seen = nullptr) {
        std::vector<std::string> hits;
        auto on_hit = [&](const std::filesystem::path& path) {
            hits.push_back(path.lexically_relative(cedar_dir()).string());
        };
        run(io_, find_updated_files(scheduler_, *folder(), on_hit, status::FolderStatus("default", status_), seen));
        return hits;
    }
    // With a null seen the search has no walk's record of what exists to go by. With one, that
    // record must come from an earlier updated() on the same tree.
    std::vector<std::string> deleted(const WalkSeen* seen = nullptr) {
        std::vector<std::string> hits;
        auto on_hit = [&](const std::filesystem::path& path) {
            hits.push_back(path.lexically_relative(cedar_dir()).string());
        };
        run(io_, find_deleted_files(scheduler_, *folder(), on_hit, status::FolderStatus("default", status_), seen));
        return hits;
    }
    // Records the file's present state, as a stored snapshot would.
    void record(const std::string& relpath) {
        // The state is read from disk at the moment of the call, so a test must write the file
        // first and make any change it wants detected afterwards.
        folder()->store_currentsnapshot_state(relpath, fs::get_pathinfo(cedar_dir() / relpath).state);
    }

    // Declared before the scheduler, which takes its executor: members are built in declaration
    // order.
    asio::io_context io_;
    async::Cooperator scheduler_{io_.get_executor()};
    testing::RecordingStatus status_;
};

TEST_F(ScannerSearchTest, new_and_changed_regular_files_are_hits_in_walk_order_unchanged_ones_are_not) {
    write_file(cedar_dir() / "b.txt", "b");
    write_file(cedar_dir() / "a/deep/x.txt", "x");
    write_file(cedar_dir() / "a/y.txt", "y");
    write_file(cedar_dir() / "same.txt", "same");
    write_file(cedar_dir() / "touched.txt", "t");
    record("same.txt");
    record("touched.txt");
    // Same content and size, another modification time.
    struct timeval times[2] = {{1000, 0}, {1000, 0}};
    // This has to come after record(): the row then holds the old time and the file the new one.
    // Recorded afterwards, the file would count as unchanged.
    ASSERT_EQ(::utimes((cedar_dir() / "touched.txt").c_str(), times), 0);

    // Walk order is by name with a directory entered at its own place, so all of "a" comes before
    // "b.txt", whatever order the files were written in.
    EXPECT_EQ(updated(), (std::vector<std::string>{"a/deep/x.txt", "a/y.txt", "b.txt", "touched.txt"}));
    EXPECT_TRUE(status_.errors().empty());
}

TEST_F(ScannerSearchTest, our_download_seen_before_its_record_is_no_change_but_a_file_that_differs_from_it_is) {
    constexpr std::int64_t remote_mtime = 1700000000;
    // The size 6 is the length of "theirs". The third field stays unset, and since placed.txt must
    // still be taken for our download, a match cannot depend on it.
    const fs::PathState theirs{6, fs::seconds_to_ns(remote_mtime), std::nullopt};
    struct Case {
        std::string relpath;
        std::string content;
        std::int64_t mtime;
        bool recorded_before;  // an older version of ours is recorded
    };
    // The last two rows each miss the expected state in one respect: edited-since.txt is one
    // second newer, and other-size.txt has 7 bytes instead of 6.
    const std::vector<Case> cases{
        {"placed.txt", "theirs", remote_mtime, false},
        {"replaced.txt", "theirs", remote_mtime, true},
        {"edited-since.txt", "theirs", remote_mtime + 1, false},
        {"other-size.txt", "theirs!", remote_mtime, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The recorded version has 16 bytes and a time 100 seconds earlier, so replaced.txt
        // differs from its record. What keeps it from being a hit is the pending placement.
        if (c.recorded_before) {
            write_file(cedar_dir() / c.relpath, "an older version", remote_mtime - 100);
            record(c.relpath);
        }
        folder()->store_pending_placement(c.relpath, testing::remote_snapshot(c.relpath, "bob", ++n, false), theirs);
        write_file(cedar_dir() / c.relpath, c.content, c.mtime);
    }
    EXPECT_EQ(updated(), (std::vector<std::string>{"edited-since.txt", "other-size.txt"}));
}

TEST_F(ScannerSearchTest, a_walk_that_pauses_for_what_it_found_so_far_goes_on_where_it_stopped) {
    std::vector<std::string> expected;
    for (int i = 0; i < 25; ++i) {
        const auto relpath = fmt::format("d{}/f{:02}.txt", i % 3, i);
        write_file(cedar_dir() / relpath, "x");
    }
    // Files were created round-robin over three directories, but the walk finishes one before the
    // next: d0 gives 00, 03 up to 24 (nine files), then d1 and d2 give eight each.
    for (int d = 0; d < 3; ++d) {
        for (int i = d; i < 25; i += 3) expected.push_back(fmt::format("d{}/f{:02}.txt", d, i));
    }
    std::vector<std::string> hits;
    std::size_t handed = 0;
    std::vector<std::size_t> pauses;
    // The first function says whether a pause is due, the second is the pause itself. It must move
    // "handed" up to the present count, or the condition would stay true after the tenth hit.
    WalkPause pause{[&] { return hits.size() - handed >= 10; },
                    [&]() -> asio::awaitable<void> {
                        pauses.push_back(hits.size());
                        handed = hits.size();
                        co_return;
                    }};
    auto on_hit = [&](const std::filesystem::path& path) {
        hits.push_back(path.lexically_relative(cedar_dir()).string());
    };
    run(io_, find_updated_files(scheduler_, *folder(), on_hit, status::FolderStatus("default", status_), nullptr,
                                nullptr, std::move(pause)));
    EXPECT_EQ(hits, expected);
    // The tenth hit is the first file of d1 and the twentieth the third of d2, so both pauses fall
    // inside a directory and the walk must keep its place there. The last five hits are too few
    // for a third pause.
    EXPECT_EQ(pauses, (std::vector<std::size_t>{10, 20}));
}

TEST_F(ScannerSearchTest, entries_that_are_not_regular_files_are_skipped_and_a_recorded_one_is_reported) {
    std::filesystem::create_directories(cedar_dir() / "was-file");
    std::filesystem::create_directories(cedar_dir() / "plain-dir");
    ASSERT_EQ(::mkfifo((cedar_dir() / "pipe").c_str(), 0600), 0);
    // The link leads to a directory, yet the message expected for it is not the directory one: an
    // entry is judged as the link it is, not by its target.
    std::filesystem::create_symlink("plain-dir", cedar_dir() / "link");
    // The numbers are arbitrary. Having a row at all is what makes an entry worth reporting; the
    // pipe and plain-dir have none and are passed over silently.
    folder()->store_currentsnapshot_state("was-file", fs::PathState{1, 2, 3});
    folder()->store_currentsnapshot_state("link", fs::PathState{1, 2, 3});

    EXPECT_TRUE(updated().empty());
    EXPECT_EQ(status_.errors(), (std::vector<std::string>{"File link was a file, and now is not.",
                                                        "File was-file was a file, and now is a directory."}));
    // At every scan, for as long as it lasts.
    updated();
    EXPECT_EQ(status_.errors().size(), 4u);
}

TEST_F(ScannerSearchTest, the_walk_never_follows_a_link_out_of_the_folder_or_around_a_cycle) {
    const auto outside = dir_ / "outside";
    write_file(outside / "secret.txt", "not ours");
    std::filesystem::create_directory_symlink(outside, cedar_dir() / "elsewhere");
    std::filesystem::create_directories(cedar_dir() / "loop");
    // The target ".." is the folder's own top, so a walk that followed it would come back to
    // "loop" again and again.
    std::filesystem::create_directory_symlink("..", cedar_dir() / "loop" / "up");
    write_file(cedar_dir() / "loop/inside.txt", "ours");

    EXPECT_EQ(updated(), (std::vector<std::string>{"loop/inside.txt"}));
}

TEST_F(ScannerSearchTest, the_writers_staging_files_are_never_hits) {
    write_file(cedar_dir() / "doc.txt", "doc");
    // A temporary copy on its way into place, a set-aside file and a set-aside directory.
    write_file(cedar_dir() / "0123456789abcdef.snaptmp", "a download being placed");
    write_file(cedar_dir() / "sub/doc.txt.0123456789abcdef.snaptmp", "a local version set aside");
    // The directory's name is what excludes this one: inner.txt has an ordinary name and would be
    // a hit if the walk went in.
    write_file(cedar_dir() / "sub/dir.fedcba9876543210.snaptmp/inner.txt", "inside a set-aside directory");
    write_file(cedar_dir() / "sub/fedcba9876543210.aside.snaptmp", "set aside, its name too long to keep");
    // Names that only end alike are the user's.
    write_file(cedar_dir() / "notes.snaptmp", "mine");
    // A staging name needs sixteen lowercase hex digits before the suffix; capitals make it an
    // ordinary file.
    write_file(cedar_dir() / "x.0123456789ABCDEF.snaptmp", "mine too");

    EXPECT_EQ(updated(), (std::vector<std::string>{"doc.txt", "notes.snaptmp", "x.0123456789ABCDEF.snaptmp"}));
}

TEST_F(ScannerSearchTest, a_name_that_is_not_utf8_is_skipped_and_reported_once) {
    write_file(cedar_dir() / "ok.txt", "ok");
    write_file(cedar_dir() / "bad\xff.txt", "bad");
    write_file(cedar_dir() / "dir\xfe/inner.txt", "bad");
    std::set<std::string> reported;
    WalkSeen seen;
    // The set belongs to the caller and outlives each WalkSeen. Sharing it between scans is what
    // stops a name from being reported again.
    seen.reported_names = &reported;

    EXPECT_EQ(updated(&seen), (std::vector<std::string>{"ok.txt"}));
    // The bad byte is spelled out as an escape in the message. The directory is reported once,
    // with no separate error for the file inside it.
    EXPECT_EQ(status_.errors(), (std::vector<std::string>{"Cannot synchronise 'bad\\xff.txt': its name is not valid UTF-8",
                                                        "Cannot synchronise 'dir\\xfe': its name is not valid UTF-8"}));
    WalkSeen again;
    again.reported_names = &reported;
    updated(&again);
    EXPECT_EQ(status_.errors().size(), 2u);
}

TEST_F(ScannerSearchTest, vanished_files_are_hits_unless_their_deletion_is_recorded) {
    // gone.txt: its current remote version has content; gone-remote.txt: the current remote
    // version is a deletion; gone-local.txt: a deletion is stored, not yet uploaded;
    // here.txt: still there; dangling: a link whose target is missing.
    folder()->store_currentsnapshot_state("gone.txt", fs::PathState{1, 2, 3});
    folder()->store_downloaded_snapshot("gone.txt", testing::remote_snapshot("gone.txt", "bob", 1), fs::PathState{1, 2, 3});
    folder()->store_downloaded_snapshot("gone-remote.txt", testing::remote_snapshot("gone-remote.txt", "bob", 2, true),
                                        std::nullopt);
    folder()->store_local_snapshot(*local("gone-local.txt", {}, {}, std::nullopt), std::nullopt);
    write_file(cedar_dir() / "here.txt", "here");
    record("here.txt");
    // The link itself exists, but nothing can be reached through it, so the recorded file counts
    // as vanished.
    folder()->store_currentsnapshot_state("dangling", fs::PathState{1, 2, 3});
    std::filesystem::create_symlink("missing-target", cedar_dir() / "dangling");

    auto hits = deleted();
    // Sorted because the order in which deletions are found is not part of what is tested.
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, (std::vector<std::string>{"dangling", "gone.txt"}));

    // With the walk's record of what exists, the result is the same.
    WalkSeen seen;
    updated(&seen);
    // One row per relpath: gone.txt was stored twice and counts once, beside gone-remote.txt,
    // gone-local.txt, here.txt and dangling.
    ASSERT_EQ(seen.rows.size(), 5u);
    for (std::size_t i = 0; i < seen.rows.size(); ++i) {
        // The two lists run in parallel, so present[i] speaks of rows[i]. It is false for dangling
        // too, although a link of that name is in the folder.
        EXPECT_EQ(seen.present[i], seen.rows[i].relpath == "here.txt") << seen.rows[i].relpath;
    }
    hits = deleted(&seen);
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, (std::vector<std::string>{"dangling", "gone.txt"}));
}

}  // namespace
}  // namespace cedar::engine
