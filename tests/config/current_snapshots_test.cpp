/*
 * Exercises the per-path records in a folder's database: the current path state with its remote
 * snapshot's capabilities, downloads waiting to be placed, and conflicts. The tests go through the
 * fixture's `folder()`, which creates and opens "default" on first use, and write with one method
 * in order to read back with others. The times that are checked come from `set_now`, so a date or
 * duration is exact instead of depending on the run. The rules under test are that an upload needs
 * an existing row, a download overwrites one, and the plain methods open their own transaction.
 */
#include "config/folder_config.h"

#include "folder_fixture.h"

#include <gtest/gtest.h>

namespace cedar::config {
namespace {

using testing::FolderTest;
using testing::remote_snapshot;

class CurrentSnapshotsTest : public FolderTest {
protected:
    // Every field depends on `n`, so two states with different numbers differ in all three and a
    // row that mixed old and new values would not compare equal.
    fs::PathState state(std::int64_t n) { return fs::PathState{n, n * 10, n * 100}; }
};

TEST_F(CurrentSnapshotsTest, path_state_then_upload) {
    set_now(100.0);
    folder()->store_currentsnapshot_state("a", state(1));
    // The row exists by now, so `NotFound` covers two situations: no row for the path, and a row
    // that has a path state but no capabilities yet.
    EXPECT_THROW(folder()->get_remotesnapshot("a"), NotFound) << "a path state alone is no remote snapshot";
    EXPECT_THROW(folder()->get_remotesnapshot_caps("a"), NotFound);

    auto r = remote_snapshot("a", "alice", 1);
    set_now(103.25);
    // The last argument is when the upload began. With the clock at 103.25 the duration is 103.25
    // - 101.0 = 2.25 s, stored as 2'250'000'000 ns. Both times are exact in binary, so the
    // nanosecond comparisons below need no tolerance.
    folder()->store_uploaded_snapshot("a", r, 101.0);

    EXPECT_EQ(folder()->get_currentsnapshot_pathstate("a"), state(1));
    EXPECT_EQ(folder()->get_remotesnapshot("a"), r.capability);
    auto caps = folder()->get_remotesnapshot_caps("a");
    EXPECT_EQ(caps.snapshot_cap, r.capability);
    EXPECT_EQ(caps.content_cap, r.content_cap);
    EXPECT_EQ(caps.metadata_cap, r.metadata_cap);
    auto rows = folder()->get_all_current_snapshot_pathstates();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].last_updated_ns, 103'250'000'000);
    EXPECT_EQ(rows[0].upload_duration_ns, 2'250'000'000);

    // A later local change keeps the capabilities and the upload duration.
    folder()->store_currentsnapshot_state("a", state(2));
    EXPECT_EQ(folder()->get_currentsnapshot_pathstate("a"), state(2));
    EXPECT_EQ(folder()->get_remotesnapshot("a"), r.capability);
    EXPECT_EQ(folder()->get_all_current_snapshot_pathstates()[0].upload_duration_ns, 2'250'000'000);
}

TEST_F(CurrentSnapshotsTest, snapshots_of_many_paths_are_read_together_in_order) {
    auto a = remote_snapshot("a", "bob", 1);
    folder()->store_downloaded_snapshot("a", a, state(1));
    folder()->store_currentsnapshot_state("b", state(2));  // a row without a remote snapshot
    // Answers are matched to the request by position, not by row. "c" has no row and "b" has one
    // without a snapshot, and both give `nullopt` rather than an exception. "a" is asked for twice
    // and answered twice.
    EXPECT_EQ(folder()->find_remotesnapshots({"c", "a", "b", "a"}),
              (std::vector<std::optional<grid::Capability>>{std::nullopt, a.capability, std::nullopt, a.capability}));
    EXPECT_TRUE(folder()->find_remotesnapshots({}).empty());
    // The batch read opens a transaction of its own, so a caller that already holds a cursor
    // cannot use it.
    EXPECT_THROW(folder()->database().with_cursor("outer", [&](Cursor&) { folder()->find_remotesnapshots({"a"}); }),
                 RecusiveTransaction);
    // The read has ended: a write begins.
    folder()->store_currentsnapshot_state("c", state(3));
    EXPECT_EQ(folder()->find_currentsnapshot_pathstate("c"), state(3));
}

TEST_F(CurrentSnapshotsTest, upload_without_a_row_is_refused) {
    try {
        // No path state was stored for "never" beforehand. The upload has to fail instead of
        // inserting a row with capabilities and no path state, and the exception carries the
        // folder and path for the caller to report.
        folder()->store_uploaded_snapshot("never", remote_snapshot("never", "alice", 1), 1.0);
        FAIL() << "expected RemoteSnapshotWithoutPathState";
    } catch (const RemoteSnapshotWithoutPathState& e) {
        EXPECT_EQ(e.folder_name(), "default");
        EXPECT_EQ(e.relpath(), "never");
    }
    // The refused upload left no partial row behind.
    EXPECT_TRUE(folder()->get_all_snapshot_paths().empty());
}

TEST_F(CurrentSnapshotsTest, download_replaces_everything) {
    folder()->store_currentsnapshot_state("a", state(1));
    // The fixture's clock starts at 1000.0, so this upload records a duration of one second. That
    // gives the download below a value to clear.
    folder()->store_uploaded_snapshot("a", remote_snapshot("a", "alice", 1), 999.0);
    auto theirs = remote_snapshot("a", "bob", 2);
    folder()->store_downloaded_snapshot("a", theirs, state(3));
    auto rows = folder()->get_all_current_snapshot_pathstates();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path_state, state(3));
    // The duration belonged to alice's upload. It would be wrong for a snapshot that was
    // downloaded, so it goes back to null with the rest of the row.
    EXPECT_EQ(rows[0].upload_duration_ns, std::nullopt);
    EXPECT_EQ(folder()->get_remotesnapshot("a"), theirs.capability);

    // A deletion downloaded for a new relpath: no content, no path state, but a row.
    auto deletion = remote_snapshot("b", "bob", 3, /*deletion=*/true);
    folder()->store_downloaded_snapshot("b", deletion, std::nullopt);
    EXPECT_EQ(folder()->get_currentsnapshot_pathstate("b"), fs::PathState{});
    EXPECT_EQ(folder()->get_remotesnapshot_caps("b").content_cap, std::nullopt);
    // A deletion's row reads as an empty `PathState`, while a path without a row throws. Callers
    // can therefore tell "deleted" from "never seen".
    EXPECT_THROW(folder()->get_currentsnapshot_pathstate("c"), NotFound);

    auto paths = folder()->get_all_snapshot_paths_and_caps();
    // Sorted here so that the checks do not depend on the order in which the rows are returned.
    std::sort(paths.begin(), paths.end(), [](auto& x, auto& y) { return x.first < y.first; });
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].second, theirs.capability);
    EXPECT_EQ(paths[1].second, deletion.capability);
    EXPECT_EQ(folder()->get_all_snapshot_paths(), (std::set<std::string>{"a", "b"}));

    // Sizes: snapshot, content, metadata of "a"; snapshot and metadata of the deletion "b".
    auto sizes = folder()->get_grove_object_sizes();
    // `remote_snapshot` derives sizes from its number: content 100 + n, metadata 200 + n, snapshot
    // 300 + n. "a" now holds number 2, giving 102, 202 and 302, and "b" holds number 3 without
    // content, giving 203 and 303. The sizes of alice's replaced snapshot, 101, 201 and 301, must
    // not appear.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{102, 202, 203, 302, 303}));
}

TEST_F(CurrentSnapshotsTest, a_pending_placement_lasts_until_its_download_or_a_conflict_is_recorded) {
    auto placed = fs::PathState{6, 70, std::nullopt};
    folder()->store_pending_placement("a", remote_snapshot("a", "bob", 1), placed);
    // A newer download of the same path replaces the record.
    auto newer = remote_snapshot("a", "bob", 2);
    folder()->store_pending_placement("a", newer, placed);
    folder()->store_pending_placement("gone", remote_snapshot("gone", "bob", 3, true), std::nullopt);
    folder()->store_pending_placement("c", remote_snapshot("c", "bob", 4), placed);
    auto pending = folder()->get_pending_placements();
    // Four calls leave three records, because the second one for "a" replaced the first. "gone"
    // was stored before "c" but is read last, so the order follows the path and not the time of
    // storing.
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].relpath, "a");
    EXPECT_EQ(pending[0].caps.snapshot_cap, newer.capability);
    EXPECT_EQ(pending[0].caps.content_cap, newer.content_cap);
    EXPECT_EQ(pending[0].caps.metadata_cap, newer.metadata_cap);
    EXPECT_EQ(pending[0].placed_state, placed);
    EXPECT_EQ(pending[2].relpath, "gone");
    EXPECT_EQ(pending[2].caps.content_cap, std::nullopt);
    EXPECT_EQ(pending[2].placed_state, std::nullopt);

    // Each of the three records ends in a different way: by storing the download, by recording a
    // conflict for the path, and by completing the record itself.
    folder()->store_downloaded_snapshot("a", newer, state(1));
    folder()->add_conflict(remote_snapshot("c", "bob", 4));
    folder()->complete_pending_placement(pending[2], std::nullopt);
    EXPECT_TRUE(folder()->get_pending_placements().empty());
    // Completing a record also writes the current row from it. For a deletion that means the
    // snapshot's capability with an empty path state, the same result as storing a downloaded
    // deletion.
    EXPECT_EQ(folder()->get_remotesnapshot("gone"), pending[2].caps.snapshot_cap);
    EXPECT_EQ(folder()->get_currentsnapshot_pathstate("gone"), fs::PathState{});
}

TEST_F(CurrentSnapshotsTest, recent_paths_newest_first) {
    // Written in the order x, y, z, with times that make the newest-first order y, z, x. Neither
    // insertion order nor name order would pass.
    const std::pair<const char*, double> writes[] = {{"x", 1.9}, {"y", 3.5}, {"z", 2.0}};
    for (const auto& [path, at] : writes) {
        set_now(at);
        folder()->store_currentsnapshot_state(path, fs::PathState{1, 5'700'000'000, 1});
    }
    auto recent = folder()->get_recent_remotesnapshot_paths(2);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].relpath, "y");
    // Whole seconds are cut off, not rounded: 3.5 becomes 3, and the modification time of
    // 5'700'000'000 ns becomes 5.
    EXPECT_EQ(recent[0].last_updated_seconds, 3);
    EXPECT_EQ(recent[0].mtime_seconds, 5);
    EXPECT_EQ(recent[1].relpath, "z");
    EXPECT_EQ(recent[1].last_updated_seconds, 2);

    auto all = folder()->get_all_current_snapshot_pathstates();
    ASSERT_EQ(all.size(), 3u);
    // The full listing is newest first as well, so "x" from 1.9 comes last although it was written
    // first.
    EXPECT_EQ(all[2].relpath, "x");
}

TEST_F(CurrentSnapshotsTest, conflicts) {
    EXPECT_TRUE(folder()->list_conflicts_for("a").empty());
    // Resolving a path that has no conflicts does nothing and is no error.
    folder()->resolve_conflict("a");

    auto bob = remote_snapshot("a", "bob", 1);
    auto carol = remote_snapshot("a", "carol", 2);
    auto other = remote_snapshot("b", "bob", 3);
    folder()->add_conflict(bob);
    folder()->add_conflict(carol);
    folder()->add_conflict(other);
    // A newer version from bob replaces his row, in its place.
    auto newer_bob = remote_snapshot("a", "bob", 4);
    folder()->add_conflict(newer_bob);
    EXPECT_EQ(folder()->list_conflicts_for("a"),
              (std::vector<Conflict>{{newer_bob.capability, "bob"}, {carol.capability, "carol"}}));
    auto all = folder()->list_conflicts();
    // Three rows remain but the map has two entries, since conflicts are grouped by path.
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all["b"], (std::vector<Conflict>{{other.capability, "bob"}}));

    folder()->resolve_conflict("a");
    EXPECT_TRUE(folder()->list_conflicts_for("a").empty());
    EXPECT_EQ(folder()->list_conflicts().size(), 1u);
}

TEST_F(CurrentSnapshotsTest, conflict_markers) {
    // What counts is ".conflict-" after some other text. The part behind it may be empty or
    // contain a slash, but without the leading dot, or with a newline in the text before it, the
    // path is no marker.
    const std::pair<std::string, bool> cases[] = {
        {"notes.txt.conflict-laptop", true},
        {"x.conflict-", true},
        {"a.conflict-b/c", true},
        {"dir/notes.conflict-bob", true},
        {"notes.txt", false},
        {"line\nbreak.conflict-bob", false},
        {"conflict-bob", false},
    };
    for (const auto& [relpath, marker] : cases) {
        SCOPED_TRACE(relpath);
        EXPECT_EQ(folder()->is_conflict_marker(cedar_dir() / relpath), marker);
    }
    // A path outside the folder is an error, not a plain "no". The second path begins with the
    // folder's directory but leaves it through "..", so comparing prefixes would not be enough.
    EXPECT_THROW(folder()->is_conflict_marker(dir_ / "elsewhere.conflict-x"), std::invalid_argument);
    EXPECT_THROW(folder()->is_conflict_marker(cedar_dir() / ".." / "x.conflict-y"), std::invalid_argument);
}

TEST_F(CurrentSnapshotsTest, every_operation_runs_in_its_own_transaction) {
    folder()->database().with_cursor("outer", [&](Cursor& c) {
        // The overload that takes a cursor works inside the caller's transaction, so several steps
        // can commit together.
        folder()->store_currentsnapshot_state(c, "a", state(1));  // the inner form composes
        try {
            folder()->get_all_snapshot_paths();
            ADD_FAILURE() << "expected RecusiveTransaction";
        } catch (const RecusiveTransaction& e) {
            EXPECT_STREQ(e.what(),
                         "Tried to enter a recursive transaction when calling 'get_all_snapshot_paths' from 'outer'.");
        }
    });
    EXPECT_EQ(folder()->get_all_snapshot_paths(), std::set<std::string>{"a"});
    folder()->close();
    // After `close`, reads and writes alike are refused with `ClosedDatabase`.
    EXPECT_THROW(folder()->get_all_snapshot_paths(), ClosedDatabase);
    EXPECT_THROW(folder()->store_currentsnapshot_state("b", state(1)), ClosedDatabase);
}

}  // namespace
}  // namespace cedar::config
