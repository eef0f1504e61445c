// Two devices synchronising one folder through one real cedar-grove node: alice made the folder,
// bob joined it as a participant. Each device is a full folder service with its own
// configuration directory, folder database and synchronised directory; scans and polls are
// driven by the test, and time (retry delays, intervals) is a manual clock.
#include "engine/cedar_folder.h"

#include "async/clock.h"
#include "config/errors.h"
#include "config/global_config.h"
#include "engine/cedar_file.h"
#include "engine/cedar_file_factory.h"
#include "engine/local_snapshot_service.h"
#include "engine/remote_scanner.h"
#include "engine/scanner.h"
#include "net/http.h"
#include "snapshot/author.h"
#include "snapshot/live_snapshots.h"
#include "snapshot/remote_format.h"
#include "snapshot/snapshot.h"
#include "support/files.h"
#include "support/loop.h"
#include "support/node_suite.h"

#include "../config/temp_dir.h"
#include "recording_status.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace cedar::engine {
namespace {

using testing::read_file;
using testing::write_file;

using grid::Capability;
using testing::GroveProcess;
using testing::run;

// Drops the fraction of a second. The structure starts zeroed, so a missing path gives 0 and not
// an indeterminate value.
std::int64_t mtime_of(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim.tv_sec;
}

class SyncTest : public cedar::testing::NodeSuite<> {
protected:
    // The directory and the configuration outlive the folder service: a test plays a restart by
    // replacing only the service.
    struct Device {
        std::string name;
        std::optional<snapshot::LocalAuthor> author;
        std::filesystem::path cedar;
        std::unique_ptr<config::GlobalConfigDatabase> config;
        // Declared after the configuration, so it is destroyed before the database object it was
        // built from.
        std::shared_ptr<CedarFolder> folder;
    };

    void SetUp() override {
        // Clears injected faults and the request log, so that the grid calls below cannot meet a
        // fault set elsewhere.
        node_->control(io_, "reset");
        // The folder on the grid, laid out as folder creation makes it.
        auto metadata = go(client_.create_immutable(std::string(R"({"version": 1})")));
        auto collective = go(client_.create_mutable_directory());
        auto alice_dir = go(client_.create_mutable_directory());
        auto bob_dir = go(client_.create_mutable_directory());
        const std::string metadata_name = "@metadata";
        for (const auto& dir : {collective, alice_dir, bob_dir}) {
            go(client_.add_entry_to_mutable_directory(dir, metadata_name, metadata, grid::Replace::no));
        }
        const std::string alice_name = "alice";
        // The collective lists a participant by a read-only capability. The writable one goes only
        // to the device that owns the directory, through make_device().
        go(client_.add_entry_to_mutable_directory(collective, alice_name, alice_dir.to_readonly(),
                                                  grid::Replace::no));

        make_device(alice_, "alice", collective, alice_dir);
        // Bob can write his own directory but only read the collective: he can publish versions,
        // not change who takes part.
        make_device(bob_, "bob", collective.to_readonly(), bob_dir);
        // Both services start, and end their first poll, before bob is listed in the collective,
        // so neither first poll meets him as a participant.
        start(alice_);
        start(bob_);
        // Bob joins through alice, who administers the collective.
        go(alice_.folder->add_participant(bob_.author->to_remote_author(), bob_dir.to_readonly()));
    }

    // A test may have stopped or dropped a service itself, so both conditions are checked. The
    // stop runs here, while the loop and the configuration are still alive.
    void TearDown() override {
        for (auto* device : {&alice_, &bob_}) {
            if (device->folder && device->folder->running()) go(device->folder->stop());
        }
    }

    void make_device(Device& device, const std::string& name, const Capability& collective,
                     const Capability& personal) {
        device.name = name;
        device.author.emplace(snapshot::create_local_author(name));
        device.cedar = dir_ / name;
        std::filesystem::create_directories(device.cedar);
        device.config =
            config::create_global_configuration(dir_ / (name + "-config"), "tcp:0", node_->node_dir(), std::nullopt,
                                                std::nullopt, clock_);
        device.config->create_cedar_folder(
            config::FolderSettings{"shared", device.cedar, *device.author, collective, personal, 60, std::nullopt});
    }

    // A new folder service for the device (as at a daemon start), started, its children running.
    void start(Device& device) {
        // The service is built from the stored configuration, so whatever an earlier service of
        // this device recorded is what the new one begins with.
        device.folder = CedarFolder::from_config(io_.get_executor(), clock_, client_, "shared", *device.config,
                                                 status_);
        go(device.folder->start());
        // The start can return before the children run, as it does when the node is away, so the
        // poll below waits until they are up.
        until([&] { return device.folder->children_started(); });
        // The first poll begins with the start; let it end so polls the test asks for are its own.
        go(device.folder->poll_remote());
    }
    void restart(Device& device) {
        // The old service must have ended before it is dropped. The configuration object stays
        // open, so the new service sees the same database.
        go(device.folder->stop());
        device.folder.reset();
        start(device);
    }

    // Scans `from`, waits until its uploads are linked, then polls on `to`.
    void sync(Device& from, Device& to) {
        go(from.folder->scan_local());
        // Without this wait the poll could read the directory before the new version is linked
        // there, and miss it.
        go(from.folder->file_factory().finish());
        // A poll also waits, though not for ever, for the downloads it hands on, so callers can
        // read the files straight after sync().
        go(to.folder->poll_remote());
    }

    // A snapshot of `relpath` that `device` signs and publishes itself, with whatever parents it
    // names, listed in its personal directory under `entry` (by default its own relpath).
    snapshot::RemoteSnapshot publish_as(Device& device, const std::string& relpath, const std::string& content,
                                        std::vector<Capability> parents = {},
                                        std::optional<std::string> entry = std::nullopt) {
        // The counter gives each crafted snapshot a content file of its own, so a later one does
        // not overwrite an earlier one's content.
        const auto stash = dir_ / fmt::format("crafted-{}", crafted_++);
        write_file(stash, content, 1'600'000'000);
        auto local = std::make_shared<snapshot::LocalSnapshot>(
            relpath, *device.author, nlohmann::ordered_json{{"mtime", 1'600'000'000}, {"ctime", 1'600'000'000}},
            stash, std::vector<std::shared_ptr<snapshot::LocalSnapshot>>{}, std::move(parents));
        snapshot::register_live_snapshot(local);
        auto remote = go(snapshot::write_snapshot_to_grove(local, *device.author, client_));
        // The entry name is separate from the relpath signed into the snapshot, so a test can list
        // a snapshot under a name that is not its own. Nothing is placed in the device's
        // synchronised directory; a test that needs the file there writes it itself.
        go(device.folder->participants_service().writer().update_snapshot(entry.value_or(relpath), remote.capability));
        return remote;
    }

    // Whether the node was asked for anything about `cap` since its request log was last reset.
    bool requested(const Capability& cap) {
        // Request targets carry the capability percent-encoded. A search for the raw string would
        // find nothing, and a check that something was not requested would pass for the wrong
        // reason.
        const auto encoded = net::percent_encode(cap.danger_real_capability_string());
        for (const auto& entry : node_->requests(io_)) {
            if (entry["target"].get<std::string>().find(encoded) != std::string::npos) return true;
        }
        return false;
    }

    // Turning the loop does not move the manual clock, so a condition that depends on a delay
    // needs clock_.advance() as well.
    void until(const std::function<bool()>& done) { cedar::testing::until(io_, done); }

    // Runs the work to its end on the shared loop, where the services' own tasks advance too, and
    // rethrows what the work threw. The tests that expect an APIError rely on that.
    template <class T>
    T go(asio::awaitable<T> work) {
        return run(io_, std::move(work));
    }

    // The order of these members is a lifetime rule. They are destroyed in reverse: first the
    // devices, then the recorder, client and clock they were given, then the loop, and last the
    // directory that holds their files.
    testing::TempDir dir_;
    asio::io_context io_;
    // Starts later than the file times used in these tests, so no file is dated in the future of
    // the services' clock.
    async::ManualClock clock_{io_, 1'700'000'000.0};
    grid::GroveClient client_{io_.get_executor(), grid::read_node_url(node_->node_dir())};
    testing::RecordingStatus status_;
    Device alice_;
    Device bob_;
    int crafted_ = 0;
};

// One path is created, edited, deleted and created again, each step on the side that received the
// one before. Each version must therefore name the downloaded one as its parent; otherwise it
// would be taken for a conflict and not replace the file.
TEST_F(SyncTest, changes_deletions_and_recreations_travel_both_ways) {
    write_file(alice_.cedar / "docs/plan.txt", "first draft", 1'600'000'000);
    sync(alice_, bob_);
    EXPECT_EQ(read_file(bob_.cedar / "docs/plan.txt"), "first draft");
    // The time travels in the snapshot's metadata, so the copy shows when the author changed the
    // file, not when it was downloaded.
    EXPECT_EQ(mtime_of(bob_.cedar / "docs/plan.txt"), 1'600'000'000);

    write_file(bob_.cedar / "docs/plan.txt", "bob's edit", 1'600'000'100);
    sync(bob_, alice_);
    EXPECT_EQ(read_file(alice_.cedar / "docs/plan.txt"), "bob's edit");
    EXPECT_EQ(mtime_of(alice_.cedar / "docs/plan.txt"), 1'600'000'100);

    std::filesystem::remove(alice_.cedar / "docs/plan.txt");
    sync(alice_, bob_);
    EXPECT_FALSE(std::filesystem::exists(bob_.cedar / "docs/plan.txt"));

    write_file(bob_.cedar / "docs/plan.txt", "back again", 1'600'000'200);
    sync(bob_, alice_);
    EXPECT_EQ(read_file(alice_.cedar / "docs/plan.txt"), "back again");

    // Nothing left to do: another round changes nothing and nothing went wrong.
    sync(alice_, bob_);
    sync(bob_, alice_);
    // A local snapshot stays stored until its upload is done, so an empty set means that alice has
    // nothing left to send.
    EXPECT_TRUE(alice_.config->get_cedar_folder("shared")->get_all_localsnapshot_paths().empty());
    EXPECT_TRUE(status_.errors().empty()) << ::testing::PrintToString(status_.errors());
    EXPECT_TRUE(status_.last_scan.has_value());
    EXPECT_TRUE(status_.last_poll.has_value());
}

TEST_F(SyncTest, polls_hear_only_what_changed_and_look_again_at_what_they_could_not_take) {
    if (!node_->extensions()) GTEST_SKIP() << "the node serves only the plain requests";
    // The client uses generations only once a welcome offered them, as the node watcher's does.
    go(client_.get_welcome());
    ASSERT_TRUE(client_.has_extension("generation"));
    write_file(alice_.cedar / "f", "one", 1'600'000'000);
    sync(alice_, bob_);
    ASSERT_EQ(read_file(bob_.cedar / "f"), "one");
    // The first poll after the download finds nothing to take and remembers alice's
    // generation; the next only asks whether it moved.
    go(bob_.folder->poll_remote());
    go(bob_.folder->poll_remote());
    write_file(alice_.cedar / "f", "two", 1'600'000'100);
    write_file(alice_.cedar / "g", "new", 1'600'000'100);
    sync(alice_, bob_);
    EXPECT_EQ(read_file(bob_.cedar / "f"), "two");
    EXPECT_EQ(read_file(bob_.cedar / "g"), "new");

    // A changed entry whose snapshot cannot be read yet is looked at again by the next polls,
    // although the directory does not move again and they only hear what changed.
    // Whichever poll reads the new snapshot first (one that bob's long poll begins, or one asked
    // for here) fails on it.
    auto snapshot_reads = [&] {
        std::size_t reads = 0;
        for (const auto& entry : node_->requests(io_)) {
            reads += entry["target"].get<std::string>().starts_with("/uri/URI%3ADIR2-CHK") ? 1 : 0;
        }
        return reads;
    };
    const auto reads_before = snapshot_reads();
    node_->control(io_, "faults", R"({"count": 1, "method": "GET", "path_prefix": "/uri/URI%3ADIR2-CHK"})");
    write_file(alice_.cedar / "f", "three", 1'600'000'200);
    go(alice_.folder->scan_local());
    go(alice_.folder->file_factory().finish());
    for (int poll = 0; poll < 3 && read_file(bob_.cedar / "f") != "three"; ++poll) {
        try {
            go(bob_.folder->poll_remote());
        } catch (const config::APIError&) {
        }
    }
    EXPECT_EQ(read_file(bob_.cedar / "f"), "three");
    EXPECT_GE(snapshot_reads(), reads_before + 2) << "the failed read was not what this checks";
}

TEST_F(SyncTest, changes_on_both_sides_are_a_conflict_on_both_that_lasts_across_a_restart) {
    write_file(alice_.cedar / "notes.txt", "alice's notes", 1'600'000'000);
    write_file(bob_.cedar / "notes.txt", "bob's notes", 1'600'000'050);
    // Both devices snapshot and upload before either polls. The two versions then have no parent
    // in common, and neither can replace the other.
    go(alice_.folder->scan_local());
    go(bob_.folder->scan_local());
    go(alice_.folder->file_factory().finish());
    go(bob_.folder->file_factory().finish());
    go(alice_.folder->poll_remote());
    go(bob_.folder->poll_remote());

    EXPECT_EQ(read_file(alice_.cedar / "notes.txt"), "alice's notes");
    // The other version is placed beside the local file, under a name that ends with its author's,
    // so neither text is lost.
    EXPECT_EQ(read_file(alice_.cedar / "notes.txt.conflict-bob"), "bob's notes");
    EXPECT_EQ(read_file(bob_.cedar / "notes.txt"), "bob's notes");
    EXPECT_EQ(read_file(bob_.cedar / "notes.txt.conflict-alice"), "alice's notes");
    EXPECT_EQ(alice_.folder->config().list_conflicts_for("notes.txt").size(), 1u);
    EXPECT_EQ(bob_.folder->config().list_conflicts_for("notes.txt").size(), 1u);

    // The conflict files are never synchronised, and the conflicted path stays conflicted.
    restart(alice_);
    // The earlier machine went with the old service, so this state comes from what the new service
    // found and not from memory.
    auto file = alice_.folder->file_factory().cedar_file_for(alice_.cedar / "notes.txt");
    EXPECT_EQ(file->state(), FileState::conflicted);
    write_file(alice_.cedar / "notes.txt", "alice again", 1'600'000'300);
    // A conflicted file takes no new snapshot: the call returns without an error, but nothing is
    // stored for upload, so the sync below has nothing of it to send.
    go(alice_.folder->add_snapshot("notes.txt"));
    EXPECT_TRUE(alice_.folder->config().get_all_localsnapshot_paths().empty());
    sync(alice_, bob_);
    EXPECT_EQ(read_file(bob_.cedar / "notes.txt"), "bob's notes");
    EXPECT_FALSE(std::filesystem::exists(bob_.cedar / "notes.txt.conflict-bob.conflict-alice"));
}

TEST_F(SyncTest, a_download_placed_but_not_recorded_before_a_kill_is_taken_for_that_download_at_the_next_start) {
    write_file(alice_.cedar / "plan.txt", "first", 1'600'000'000);
    sync(alice_, bob_);
    ASSERT_EQ(read_file(bob_.cedar / "plan.txt"), "first");
    // Bob's service is stopped first, so that no running service touches the file and the record
    // put in place below.
    go(bob_.folder->stop());
    bob_.folder.reset();

    write_file(alice_.cedar / "plan.txt", "second version", 1'600'000'100);
    go(alice_.folder->scan_local());
    go(alice_.folder->file_factory().finish());
    const auto second = alice_.folder->config().get_remotesnapshot_caps("plan.txt");
    // What bob's device leaves when killed between writing alice's second version into its
    // folder and recording it: the file in place, the pending record, the first version's state.
    write_file(bob_.cedar / "plan.txt", "second version", 1'600'000'100);
    // The record must agree with the file just written: 14 is the length of "second version", and
    // the time is the one given to write_file().
    bob_.config->get_cedar_folder("shared")->store_pending_placement(config::PendingPlacement{
        "plan.txt", second, fs::PathState{14, fs::seconds_to_ns(std::int64_t{1'600'000'100}), std::nullopt}});
    // Alice goes on meanwhile: her third version descends from the second.
    write_file(alice_.cedar / "plan.txt", "third version", 1'600'000'200);
    go(alice_.folder->scan_local());
    go(alice_.folder->file_factory().finish());

    // This start already polls, with alice's third version listed, so the pending record has to be
    // taken into account by then. Without it the file would differ from the recorded first
    // version, count as bob's own edit and conflict with the third.
    start(bob_);
    go(bob_.folder->scan_local());
    go(bob_.folder->file_factory().finish());
    go(bob_.folder->poll_remote());
    go(bob_.folder->file_factory().finish());

    EXPECT_EQ(read_file(bob_.cedar / "plan.txt"), "third version");
    EXPECT_FALSE(std::filesystem::exists(bob_.cedar / "plan.txt.conflict-alice"));
    EXPECT_TRUE(bob_.folder->config().list_conflicts().empty());
    EXPECT_TRUE(bob_.folder->config().get_all_localsnapshot_paths().empty());
    // Equal capabilities show that bob took alice's snapshot itself, and did not make a new one
    // with the same text.
    EXPECT_EQ(bob_.folder->config().get_remotesnapshot("plan.txt"),
              alice_.folder->config().get_remotesnapshot("plan.txt"));
    // Had bob uploaded a version of his own after all, this poll would bring it to alice.
    go(alice_.folder->poll_remote());
    EXPECT_EQ(read_file(alice_.cedar / "plan.txt"), "third version");
    EXPECT_TRUE(alice_.folder->config().list_conflicts().empty());
}

TEST_F(SyncTest, an_upload_failing_until_stop_is_cancelled_and_resumed_at_the_next_start) {
    // Only POST requests fail, and 1000 faults outlast the few attempts made here, so uploads fail
    // until the reset.
    node_->control(io_, "faults", R"({"count": 1000, "method": "POST"})");
    write_file(alice_.cedar / "report.txt", "quarterly", 1'600'000'000);
    go(alice_.folder->scan_local());
    // A pending wait shows that the first attempt has failed and that the machine now waits on the
    // clock. Advancing earlier would move time with no wait there to end.
    until([&] { return alice_.folder->file_factory().pending_retry_waits() > 0; });
    // The growing delays: the first is between 1 and 2 seconds.
    clock_.advance(2.0);
    // A second wait means that the second attempt failed too, which accounts for the two upload
    // errors below. The stop then ends this wait and adds the cancellation.
    until([&] { return alice_.folder->file_factory().pending_retry_waits() > 0; });

    go(alice_.folder->stop());
    auto file = alice_.folder->file_factory().cedar_file_for(alice_.cedar / "report.txt");
    EXPECT_EQ(file->state(), FileState::failed);
    EXPECT_EQ(status_.errors(), (std::vector<std::string>{"Error uploading report.txt: Grove API error 500",
                                                          "Error uploading report.txt: Grove API error 500",
                                                          "Cancelled: report.txt"}));
    // The cancelled snapshot is still stored, and that is what the next start uploads.
    EXPECT_EQ(alice_.folder->config().get_all_localsnapshot_paths(), (std::set<std::string>{"report.txt"}));

    node_->control(io_, "reset");
    alice_.folder.reset();
    start(alice_);
    // No scan is asked for, so the upload can come only from the stored snapshot. Waiting for the
    // restoration first keeps finish() from returning before that snapshot is queued.
    go(alice_.folder->scanner_service().restoration_done());
    go(alice_.folder->file_factory().finish());
    EXPECT_TRUE(alice_.folder->config().get_all_localsnapshot_paths().empty());
    go(bob_.folder->poll_remote());
    EXPECT_EQ(read_file(bob_.cedar / "report.txt"), "quarterly");
}

// Content of a file large enough to be uploaded from its own place, different for each `seed`.
std::string large_content(char seed) {
    std::string content(static_cast<std::size_t>(in_place_threshold) + 4096, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(seed + i * 131 + (i >> 12));
    return content;
}

TEST_F(SyncTest, a_large_file_changed_during_its_upload_is_not_published_and_its_later_content_is) {
    const auto path = alice_.cedar / "video.bin";
    const auto first = large_content('a');
    const auto second = large_content('b');
    node_->control(io_, "reset");
    node_->control(io_, "latency", R"({"seconds": 0.5})");
    write_file(path, first, 1'600'000'000);
    go(alice_.folder->scan_local());
    // Read from its place, not copied into the stash.
    EXPECT_TRUE(std::filesystem::is_empty(alice_.folder->config().stash_path()));
    // The content is on its way to the node (held there): the file changes under it.
    until([&] {
        for (const auto& entry : node_->requests(io_)) {
            if (entry["method"] != "GET") return true;
        }
        return false;
    });
    write_file(path, second, 1'600'000'100);
    go(alice_.folder->file_factory().finish());
    node_->control(io_, "latency", R"({"seconds": 0})");
    EXPECT_TRUE(alice_.folder->config().get_all_localsnapshot_paths().empty());
    EXPECT_EQ(read_file(path), second);
    go(bob_.folder->poll_remote());
    EXPECT_FALSE(std::filesystem::exists(bob_.cedar / "video.bin"));

    sync(alice_, bob_);
    EXPECT_TRUE(read_file(bob_.cedar / "video.bin") == second);
    EXPECT_TRUE(status_.errors().empty());
}

TEST_F(SyncTest, a_pending_large_file_snapshot_is_checked_against_its_file_at_the_next_start) {
    const auto path = alice_.cedar / "video.bin";
    node_->control(io_, "faults", R"({"count": 1000, "method": "POST"})");
    write_file(path, large_content('a'), 1'600'000'000);
    go(alice_.folder->scan_local());
    until([&] { return alice_.folder->file_factory().pending_retry_waits() > 0; });
    go(alice_.folder->stop());
    EXPECT_EQ(alice_.folder->config().get_all_localsnapshot_paths(), (std::set<std::string>{"video.bin"}));

    // Changed while the daemon was away: the stored version is gone with it, and the start
    // publishes what the file holds now, without waiting for a scan.
    const auto second = large_content('b');
    write_file(path, second, 1'600'000'100);
    node_->control(io_, "reset");
    alice_.folder.reset();
    start(alice_);
    go(alice_.folder->scanner_service().restoration_done());
    go(alice_.folder->file_factory().finish());
    EXPECT_TRUE(alice_.folder->config().get_all_localsnapshot_paths().empty());
    go(bob_.folder->poll_remote());
    EXPECT_TRUE(read_file(bob_.cedar / "video.bin") == second);
}

TEST_F(SyncTest, a_peer_snapshot_naming_a_path_outside_the_folder_changes_nothing_outside) {
    const auto outside = dir_ / "outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, alice_.cedar / "link");
    const std::string absolute = (dir_ / "absolute.txt").string();
    struct Case {
        std::string relpath;
        // What is reported, which tells the check that refused: the remote scanner's for a path
        // that is not plainly inside the folder (the file factory and the writer would refuse
        // it too, in other words), the folder writer's for a path through a link, which only
        // the disk shows.
        std::string refusal;
    };
    const std::string scanner = "Poll failed: Refusing a snapshot from participant 'bob': its path '";
    const std::vector<Case> cases{
        {"../escaped.txt", scanner + "../escaped.txt' is not inside the folder"},
        {absolute, scanner + absolute + "' is not inside the folder"},
        {"link/escaped.txt", "Error processing 'link/escaped.txt': Refusing to follow the symbolic link " +
                                 (alice_.cedar / "link").string() + ": a directory was expected there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relpath);
        // Drops the events of the case before, so the list compared below belongs to this case
        // alone.
        status_.take();
        // Bob's device signs whatever relpath it likes, and lists it under that very name, so
        // that nothing but the path itself is wrong. One case per poll: the refusals of earlier
        // cases are remembered and not tried again.
        publish_as(bob_, c.relpath, "hostile");
        // Whether the poll itself fails is left open, because a refusal by the folder writer may
        // come from the file's own processing. The reported error decides.
        try {
            go(alice_.folder->poll_remote());
        } catch (const config::APIError&) {
        }
        go(alice_.folder->file_factory().finish());
        std::vector<std::string> errors;
        for (const auto& event : status_.take()) {
            if (event.starts_with("error: ")) errors.push_back(event.substr(7));
        }
        // Comparing the whole list shows which check refused the path, and that it was reported
        // once with no other error.
        EXPECT_EQ(errors, std::vector<std::string>{c.refusal});
        // Alice's folder is dir_/alice, so "../escaped.txt" would land in dir_/escaped.txt. All
        // three targets are checked in each case, whichever path is being tried.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "escaped.txt"));
        EXPECT_FALSE(std::filesystem::exists(absolute));
        EXPECT_TRUE(std::filesystem::is_empty(outside));
    }
}

TEST_F(SyncTest, add_snapshot_takes_paths_inside_the_folder_only) {
    write_file(alice_.cedar / "a.txt", "a", 1'600'000'000);
    // The path is reduced before it is stored: "sub/.." cancels out and leaves "a.txt", although
    // there is no directory named sub.
    go(alice_.folder->add_snapshot("sub/../a.txt"));
    EXPECT_EQ(alice_.folder->config().get_all_snapshot_paths(), (std::set<std::string>{"a.txt"}));

    struct Case {
        std::string path;
        std::string reason;
    };
    // Two kinds of refusal: paths that are absolute or climb out, and paths that reduce to the
    // folder itself. "a/../../x" reduces to "../x". An absolute path is refused even when it
    // points to a file inside the folder.
    for (const auto& c : std::vector<Case>{
             {"../elsewhere/x", "'../elsewhere/x' is not inside the folder 'shared'"},
             {"a/../../x", "'a/../../x' is not inside the folder 'shared'"},
             {(alice_.cedar / "a.txt").string(), "'" + (alice_.cedar / "a.txt").string() +
                                                      "' is not inside the folder 'shared'"},
             {"sub/..", "'sub/..' names the folder 'shared' itself, not a file inside it"},
             {".", "'.' names the folder 'shared' itself, not a file inside it"},
         }) {
        try {
            go(alice_.folder->add_snapshot(c.path));
            ADD_FAILURE() << c.path << " was accepted";
        } catch (const config::APIError& error) {
            EXPECT_EQ(error.code(), 406) << c.path;
            EXPECT_EQ(error.reason(), c.reason);
        }
    }
    EXPECT_EQ(alice_.folder->config().get_all_snapshot_paths(), (std::set<std::string>{"a.txt"}));
}

TEST_F(SyncTest, a_bad_entry_name_or_an_unreadable_participant_holds_back_only_itself) {
    // Bob's directory gains an entry whose name does not demangle, beside a good file.
    write_file(bob_.cedar / "good.txt", "good", 1'600'000'000);
    go(bob_.folder->scan_local());
    go(bob_.folder->file_factory().finish());
    const auto bob_dir = *bob_.folder->config().upload_dircap();
    const auto good_cap = bob_.folder->config().get_remotesnapshot("good.txt");
    // The entry points to a snapshot that reads well, so the name is the only thing wrong with it.
    const std::string bad_name = "b@xad";
    go(client_.add_entry_to_mutable_directory(bob_dir, bad_name, good_cap, grid::Replace::no));
    // And a third participant whose personal directory the node has never seen.
    auto carol = snapshot::create_local_author("carol");
    const auto carol_dir = grid::make_mutable_capability(grid::MutableFormat::sdmf, std::string(16, 'c'),
                                                         std::string(32, 'C'), grid::Directory::yes);
    go(alice_.folder->add_participant(carol.to_remote_author(), carol_dir.to_readonly()));

    // The polls made at start have already set this time. It is cleared so that the last check
    // speaks only of the two polls below.
    status_.last_poll.reset();
    EXPECT_THROW(go(alice_.folder->poll_remote()), config::APIError);
    // Repeated to show that the bad name is not reported a second time, although both polls fail
    // on carol's directory.
    EXPECT_THROW(go(alice_.folder->poll_remote()), config::APIError);
    EXPECT_EQ(read_file(alice_.cedar / "good.txt"), "good");
    auto errors = status_.errors();
    // Counted rather than compared as a whole list, because the failed polls add errors of their
    // own.
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "Ignoring the entry 'b@xad' of participant 'bob': it does not name a file"),
              1)
        << "reported once, however many polls see it";
    EXPECT_EQ(status_.last_poll, std::nullopt) << "a poll that could not read a participant did not succeed";
}

TEST_F(SyncTest, a_failed_poll_is_reported_and_fails_the_request_for_it) {
    // A participant's directory that the node cannot list fails every poll.
    node_->control(io_, "faults", R"({"count": 1000, "method": "GET"})");
    try {
        go(alice_.folder->poll_remote());
        ADD_FAILURE() << "a failed poll was answered as a success";
    } catch (const config::APIError& error) {
        EXPECT_EQ(error.code(), 500);
        EXPECT_TRUE(error.reason().starts_with("Poll failed: ")) << error.reason();
        // The status service and the caller get the same text, and it is the only error, so the
        // failure was not reported twice.
        EXPECT_EQ(status_.errors(), std::vector<std::string>{error.reason()});
    }
    node_->control(io_, "reset");
    // With the fault gone the poll has to succeed: go() would rethrow an error and fail the test.
    go(alice_.folder->poll_remote());
}

TEST_F(SyncTest, a_snapshot_listed_under_another_name_is_refused_once_and_never_read_again) {
    write_file(bob_.cedar / "good.txt", "good", 1'600'000'000);
    go(bob_.folder->scan_local());
    go(bob_.folder->file_factory().finish());
    // Bob signs the snapshot as real.txt but lists it as alias.txt, so the mismatch of the two
    // names is the only reason to refuse it.
    auto alias = publish_as(bob_, "real.txt", "listed as alias.txt", {}, "alias.txt");

    EXPECT_THROW(go(alice_.folder->poll_remote()), config::APIError);
    // The refusal fails the poll only once the other candidates are done, not while they run.
    EXPECT_EQ(read_file(alice_.cedar / "good.txt"), "good");
    EXPECT_FALSE(std::filesystem::exists(alice_.cedar / "real.txt"));
    EXPECT_FALSE(std::filesystem::exists(alice_.cedar / "alias.txt"));

    // Clears the request log, as the next line clears the poll time, so that the checks below
    // speak of the second poll alone.
    node_->control(io_, "reset");
    status_.last_poll.reset();
    // Unlike the first, this poll succeeds: a refusal already remembered does not fail later
    // polls.
    go(alice_.folder->poll_remote());
    EXPECT_FALSE(requested(alias.capability)) << "a refused snapshot is not read again";
    EXPECT_TRUE(status_.last_poll.has_value());
    EXPECT_FALSE(std::filesystem::exists(alice_.cedar / "real.txt"));
}

TEST_F(SyncTest, a_history_with_a_parent_that_cannot_be_read_is_never_taken) {
    const auto never_uploaded = grid::make_chk_capability(std::string(16, 'k'), std::string(32, 'h'), 1, 1, 900,
                                                          grid::Directory::yes);
    auto orphan = publish_as(bob_, "orphan.txt", "built on nothing", {never_uploaded});
    // Polled twice, since a snapshot refused once must not be accepted when it is met again.
    for (int poll = 0; poll < 2; ++poll) {
        try {
            go(alice_.folder->poll_remote());
        } catch (const config::APIError&) {
        }
        EXPECT_FALSE(std::filesystem::exists(alice_.cedar / "orphan.txt")) << "poll " << poll;
    }
    EXPECT_THROW(alice_.folder->config().get_remotesnapshot("orphan.txt"), config::NotFound);
    // One error for two polls: the refusal is not reported again.
    EXPECT_EQ(status_.errors().size(), 1u) << ::testing::PrintToString(status_.errors());

    // Bob's honest change of another file still arrives.
    write_file(bob_.cedar / "honest.txt", "honest", 1'600'000'000);
    // The orphan is still listed in bob's directory, yet this poll has to succeed, because sync()
    // would pass its error on.
    sync(bob_, alice_);
    EXPECT_EQ(read_file(alice_.cedar / "honest.txt"), "honest");
    (void)orphan;
}

TEST_F(SyncTest, a_gap_in_our_own_history_does_not_hold_back_another_version) {
    // Our current version of g.txt names a parent that the node no longer holds (as after a
    // restart, when our last upload's ancestors were never read).
    const auto lost = grid::make_chk_capability(std::string(16, 'l'), std::string(32, 'L'), 1, 1, 900,
                                                grid::Directory::yes);
    write_file(alice_.cedar / "g.txt", "alice's g", 1'600'000'000);
    auto ours = publish_as(alice_, "g.txt", "alice's g", {lost});
    // The version was published past alice's scanner, so her database is told of it by hand.
    // Recording the file's present state makes a scan see it as unchanged, so no further version
    // is uploaded.
    alice_.folder->config().store_downloaded_snapshot("g.txt", ours, fs::get_pathinfo(alice_.cedar / "g.txt").state);
    // The new service has read none of this history yet, so judging bob's version makes it read
    // alice's and meet the missing parent.
    restart(alice_);

    publish_as(bob_, "g.txt", "bob's g");
    go(alice_.folder->poll_remote());
    go(alice_.folder->file_factory().finish());
    // Neither can be shown to descend from the other: both versions are kept.
    EXPECT_EQ(read_file(alice_.cedar / "g.txt"), "alice's g");
    EXPECT_EQ(read_file(alice_.cedar / "g.txt.conflict-bob"), "bob's g");
}

TEST_F(SyncTest, a_relpath_nested_too_deep_is_refused_before_anything_is_written) {
    std::string deep;
    // Two hundred directories and the file name make 201 components, over the limit of 128, though
    // each is at most five characters long.
    for (int i = 0; i < 200; ++i) deep += "d/";
    publish_as(bob_, deep + "f.txt", "deep");
    try {
        go(alice_.folder->poll_remote());
        ADD_FAILURE() << "a poll with a refused candidate succeeded";
    } catch (const config::APIError& error) {
        EXPECT_NE(error.reason().find("has more than 128 components"), std::string::npos) << error.reason();
    }
    // Not even the outermost directory exists, so the refusal came before any part of the path was
    // created.
    EXPECT_FALSE(std::filesystem::exists(alice_.cedar / "d"));
}

TEST_F(SyncTest, a_download_that_cannot_proceed_holds_the_poll_only_for_a_while) {
    // Large enough to be streamed, and so to need a download slot.
    const std::string slow(grid::GroveClient::max_batched_read + 1, 's');
    write_file(bob_.cedar / "slow.txt", slow, 1'600'000'000);
    go(bob_.folder->scan_local());
    go(bob_.folder->file_factory().finish());
    // Every download slot of alice's folder is taken: the download waits without end.
    std::vector<async::Semaphore::Permit> slots;
    go([](async::Semaphore& semaphore, std::vector<async::Semaphore::Permit>& slots) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < CedarFileFactory::download_slot_count; ++i) {
            slots.push_back(co_await semaphore.acquire());
        }
    }(alice_.folder->file_factory().download_slots(), slots));
    auto poll = testing::start(io_, alice_.folder->poll_remote());
    until([&] {
        if (!poll.done()) clock_.advance(1.0);
        return poll.done();
    });
    poll.result().get();
    EXPECT_FALSE(std::filesystem::exists(alice_.cedar / "slow.txt"));

    // The next poll does not hand the same snapshot to the busy machine a second time.
    go(alice_.folder->poll_remote());
    EXPECT_EQ(alice_.folder->file_factory().cedar_file_for(alice_.cedar / "slow.txt")->queued_remote_updates(), 0u);

    slots.clear();
    go(alice_.folder->file_factory().finish());
    EXPECT_EQ(read_file(alice_.cedar / "slow.txt"), slow);
}

TEST_F(SyncTest, a_poll_lists_while_the_last_one_waits_for_its_downloads_and_answers_once_what_it_met_is_written) {
    auto& factory = alice_.folder->file_factory();
    // Large enough to be streamed, and so to need a download slot.
    const std::string x_content(grid::GroveClient::max_batched_read + 1, 'x');
    write_file(bob_.cedar / "x.txt", x_content, 1'600'000'000);
    go(bob_.folder->scan_local());
    go(bob_.folder->file_factory().finish());
    // Every download slot of alice's folder is taken: downloads wait until the test lets them.
    std::vector<async::Semaphore::Permit> slots;
    go([](async::Semaphore& semaphore, std::vector<async::Semaphore::Permit>& slots) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < CedarFileFactory::download_slot_count; ++i) {
            slots.push_back(co_await semaphore.acquire());
        }
    }(factory.download_slots(), slots));
    auto first = testing::start(io_, alice_.folder->poll_remote());
    until([&] { return !factory.cedar_file_for(alice_.cedar / "x.txt")->idle(); });

    // A change published meanwhile is listed and handed over by the next poll at once, not
    // once the first poll's download is written.
    write_file(bob_.cedar / "y.txt", "y", 1'600'000'000);
    go(bob_.folder->scan_local());
    go(bob_.folder->file_factory().finish());
    auto second = testing::start(io_, alice_.folder->poll_remote());
    until([&] { return !factory.cedar_file_for(alice_.cedar / "y.txt")->idle(); });
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(second.done());

    // A poll that finds only what is still being taken in answers once that is written.
    std::optional<std::string> x_when_answered;
    auto third = testing::start(io_, [](CedarFolder& folder, std::filesystem::path x,
                                        std::optional<std::string>& seen) -> asio::awaitable<void> {
        co_await folder.poll_remote();
        seen = std::filesystem::exists(x) ? read_file(x) : "(missing)";
    }(*alice_.folder, alice_.cedar / "x.txt", x_when_answered));
    slots.clear();
    until([&] { return first.done() && second.done() && third.done(); });
    first.result().get();
    second.result().get();
    third.result().get();
    EXPECT_EQ(x_when_answered, x_content);
    EXPECT_EQ(read_file(alice_.cedar / "y.txt"), "y");
}

TEST_F(SyncTest, idle_machines_are_forgotten_and_a_conflicted_one_is_made_again_conflicted) {
    for (const auto* name : {"a.txt", "b.txt", "c.txt"}) write_file(bob_.cedar / name, name, 1'600'000'000);
    write_file(alice_.cedar / "both.txt", "alice", 1'600'000'000);
    write_file(bob_.cedar / "both.txt", "bob", 1'600'000'000);
    go(alice_.folder->scan_local());
    go(alice_.folder->file_factory().finish());
    sync(bob_, alice_);
    go(alice_.folder->file_factory().finish());
    EXPECT_EQ(read_file(alice_.cedar / "b.txt"), "b.txt");
    EXPECT_EQ(alice_.folder->file_factory().size(), 0u) << "no idle machine stays, conflicted or not";
    auto both = alice_.folder->file_factory().cedar_file_for(alice_.cedar / "both.txt");
    EXPECT_EQ(both->state(), FileState::conflicted);
}

TEST_F(SyncTest, a_stop_while_the_node_is_away_ends_the_start_up_agreement_and_starts_nothing) {
    go(alice_.folder->stop());
    node_->control(io_, "faults", R"({"count": 1000, "method": "GET"})");
    // Built here and not with the start() helper, which would wait for children that cannot start
    // while the node fails.
    alice_.folder = CedarFolder::from_config(io_.get_executor(), clock_, client_, "shared", *alice_.config, status_);
    go(alice_.folder->start());
    // Time moves on so that waits on the clock can end while the node still fails; the children
    // must not start even then.
    clock_.advance(5.0);
    clock_.advance(5.0);
    EXPECT_FALSE(alice_.folder->children_started());
    go(alice_.folder->stop());
    node_->control(io_, "reset");
    // With the node back, a start-up that had survived the stop could now go through. Time moves
    // once more to give it that chance.
    clock_.advance(5.0);
    EXPECT_FALSE(alice_.folder->children_started());
}

// Ignored files: the ignore file travels, what it ignores does not, in either direction.
class IgnoreSyncTest : public SyncTest {
protected:
    // A poll that begins after this call: a request made while a poll runs (one a long poll
    // asked for) is answered when that poll ends, and the next one follows at once.
    void poll_afresh(Device& device) {
        go(device.folder->poll_remote());
        go(device.folder->poll_remote());
    }

    std::size_t count_errors(const std::string& prefix) {
        auto errors = status_.errors();
        return std::count_if(errors.begin(), errors.end(),
                             [&](const std::string& e) { return e.starts_with(prefix); });
    }
};

TEST_F(IgnoreSyncTest, ignored_files_never_travel_and_a_peer_version_of_one_is_reported_once_not_written) {
    // With directory generations, a directory that asked nothing of a poll (its entries all
    // ignored) is not listed again until it moves: a change of the rules lists it anyway.
    if (node_->extensions()) go(client_.get_welcome());
    write_file(alice_.cedar / ".cedarignore", "build/\n*.log\n[oops\n", 1'600'000'000);
    write_file(alice_.cedar / "build/out/main.o", "object", 1'600'000'000);
    write_file(alice_.cedar / "debug.log", "log", 1'600'000'000);
    write_file(alice_.cedar / "notes.txt.swp", "swap", 1'600'000'000);
    write_file(alice_.cedar / "src/main.c", "int main;", 1'600'000'000);
    sync(alice_, bob_);
    go(alice_.folder->scan_local());
    EXPECT_EQ(read_file(bob_.cedar / "src/main.c"), "int main;");
    EXPECT_EQ(read_file(bob_.cedar / ".cedarignore"), "build/\n*.log\n[oops\n");
    EXPECT_EQ(alice_.folder->config().get_all_snapshot_paths(), (std::set<std::string>{".cedarignore", "src/main.c"}))
        << "an ignored file is never snapshotted";
    for (const auto* name : {"build", "debug.log", "notes.txt.swp"}) {
        EXPECT_FALSE(std::filesystem::exists(bob_.cedar / name)) << name;
    }
    // The unusable line is reported once per version of the file, on each device that reads it.
    EXPECT_EQ(count_errors("Ignoring line 3 of .cedarignore ('[oops'): a '[' is not closed"), 2u);
    try {
        go(alice_.folder->add_snapshot("build/out/main.o"));
        ADD_FAILURE() << "an ignored file was snapshotted on request";
    } catch (const config::APIError& error) {
        EXPECT_EQ(error.code(), 409);
        EXPECT_EQ(error.reason(), "'build/out/main.o' is ignored: it is below 'build', which matches 'build/' "
                                  "(line 1 of .cedarignore)");
    }

    // A device whose rules differ (an older version, another program) publishes an ignored path.
    publish_as(alice_, "debug.log", "published anyway");
    poll_afresh(bob_);
    EXPECT_FALSE(std::filesystem::exists(bob_.cedar / "debug.log"));
    EXPECT_FALSE(bob_.folder->config().find_remotesnapshot("debug.log"));
    EXPECT_EQ(count_errors("Not taking 1 file of participant 'alice' that is ignored here: 'debug.log' (it matches "
                           "'*.log' (line 2 of .cedarignore))"),
              1u)
        << ::testing::PrintToString(status_.errors());

    // Bob's own rules stop ignoring it: the next poll takes it, though alice's directory did
    // not move.
    write_file(bob_.cedar / ".cedarignore", "build/\n", 1'600'000'500);
    poll_afresh(bob_);
    EXPECT_EQ(read_file(bob_.cedar / "debug.log"), "published anyway");
}

TEST_F(IgnoreSyncTest, a_file_that_becomes_ignored_stays_everywhere_and_one_that_stops_being_ignored_travels) {
    write_file(alice_.cedar / "data.csv", "v1", 1'600'000'000);
    sync(alice_, bob_);
    ASSERT_EQ(read_file(bob_.cedar / "data.csv"), "v1");
    const auto first = alice_.folder->config().get_remotesnapshot("data.csv");

    write_file(alice_.cedar / ".cedarignore", "*.csv\n", 1'600'000'100);
    sync(alice_, bob_);
    ASSERT_EQ(read_file(bob_.cedar / ".cedarignore"), "*.csv\n");
    // Changed on one side, removed on the other: neither travels.
    write_file(alice_.cedar / "data.csv", "v2 on alice", 1'600'000'200);
    std::filesystem::remove(bob_.cedar / "data.csv");
    write_file(alice_.cedar / "later.csv", "made while ignored", 1'600'000'200);
    sync(alice_, bob_);
    sync(bob_, alice_);
    EXPECT_EQ(read_file(alice_.cedar / "data.csv"), "v2 on alice");
    EXPECT_FALSE(std::filesystem::exists(bob_.cedar / "data.csv"));
    EXPECT_FALSE(std::filesystem::exists(bob_.cedar / "later.csv"));
    EXPECT_TRUE(alice_.folder->config().get_all_localsnapshot_paths().empty());
    // Neither the change nor the removal was published: both still record the first version.
    EXPECT_EQ(alice_.folder->config().get_remotesnapshot("data.csv"), first);
    EXPECT_EQ(bob_.folder->config().get_remotesnapshot("data.csv"), first);
    EXPECT_FALSE(alice_.folder->config().find_remotesnapshot("later.csv"));

    // The pattern goes: the next scan takes what it held back, and the file arrives on the
    // other device, whose own rules change with the same poll. The removal made there while
    // the file was ignored meets alice's change like any unpublished local change: alice's
    // version is kept beside it, nothing is lost.
    write_file(alice_.cedar / ".cedarignore", "# nothing ignored\n", 1'600'000'300);
    sync(alice_, bob_);
    poll_afresh(bob_);
    EXPECT_EQ(read_file(bob_.cedar / "later.csv"), "made while ignored");
    EXPECT_EQ(read_file(bob_.cedar / "data.csv.conflict-alice"), "v2 on alice");
    EXPECT_FALSE(std::filesystem::exists(bob_.cedar / "data.csv"));
    // The poll that brought the new rules reported nothing about what they no longer ignore.
    EXPECT_TRUE(status_.errors().empty()) << ::testing::PrintToString(status_.errors());
}

}  // namespace
}  // namespace cedar::engine
