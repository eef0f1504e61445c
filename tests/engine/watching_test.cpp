// Changes that travel without a requested scan or poll: alice's scanner watches her folder,
// bob's remote scanner keeps long polls open at the node. Two full folder services on one real
// cedar-grove node, with a manual clock, so a periodic scan or poll happens only when a test
// moves the time; whatever arrives before that came by a watch or a long poll.
#include "engine/cedar_folder.h"

#include "async/clock.h"
#include "config/global_config.h"
#include "engine/cedar_file_factory.h"
#include "engine/folder_watch.h"
#include "engine/scanner.h"
#include "snapshot/author.h"
#include "support/files.h"
#include "support/loop.h"
#include "support/node_suite.h"

#include "../config/temp_dir.h"
#include "recording_status.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/time.h>

#include <cerrno>
#include <fmt/format.h>
#include <string>

namespace cedar::engine {
namespace {

using grid::Capability;
using testing::read_file;
using testing::write_file;

class WatchingTest : public cedar::testing::NodeSuite<> {
protected:
    struct Device {
        std::filesystem::path cedar;
        std::optional<snapshot::LocalAuthor> author;
        std::unique_ptr<config::GlobalConfigDatabase> config;
        std::shared_ptr<CedarFolder> folder;
    };

    // `welcome`: the daemon has read the node's welcome, and so knows its extensions.
    void set_up(bool welcome = true, FolderWatch::AddWatch alice_add_watch = {}) {
        node_->control(io_, "reset");
        if (welcome) go(client_.get_welcome());
        auto metadata = go(client_.create_immutable(std::string(R"({"version": 1})")));
        auto collective = go(client_.create_mutable_directory());
        auto alice_dir = go(client_.create_mutable_directory());
        auto bob_dir = go(client_.create_mutable_directory());
        const std::string metadata_name = "@metadata";
        for (const auto& dir : {collective, alice_dir, bob_dir}) {
            go(client_.add_entry_to_mutable_directory(dir, metadata_name, metadata, grid::Replace::no));
        }
        const std::string alice_name = "alice";
        go(client_.add_entry_to_mutable_directory(collective, alice_name, alice_dir.to_readonly(), grid::Replace::no));
        make_device(alice_, "alice", collective, alice_dir);
        make_device(bob_, "bob", collective.to_readonly(), bob_dir);
        start(alice_, std::move(alice_add_watch));
        start(bob_);
        go(alice_.folder->add_participant(bob_.author->to_remote_author(), bob_dir.to_readonly()));
        go(bob_.folder->poll_remote());
    }

    void TearDown() override {
        for (auto* device : {&alice_, &bob_}) {
            if (device->folder && device->folder->running()) go(device->folder->stop());
        }
    }

    void make_device(Device& device, const std::string& name, const Capability& collective,
                     const Capability& personal) {
        device.author.emplace(snapshot::create_local_author(name));
        device.cedar = dir_ / name;
        std::filesystem::create_directories(device.cedar / "sub");
        device.config = config::create_global_configuration(dir_ / (name + "-config"), "tcp:0", node_->node_dir(),
                                                            std::nullopt, std::nullopt, clock_);
        device.config->create_cedar_folder(
            config::FolderSettings{"shared", device.cedar, *device.author, collective, personal, 60, 60});
    }

    void start(Device& device, FolderWatch::AddWatch add_watch = {}) {
        device.folder =
            CedarFolder::from_config(io_.get_executor(), clock_, client_, "shared", *device.config, status_);
        if (add_watch) device.folder->scanner_service().use_add_watch(std::move(add_watch));
        go(device.folder->start());
        until([&] { return device.folder->children_started(); });
        go(device.folder->scan_local());
    }

    bool has(const Device& device, const std::string& relpath, const std::string& content) {
        std::error_code ec;
        return std::filesystem::is_regular_file(device.cedar / relpath, ec) &&
               read_file(device.cedar / relpath) == content;
    }
    // On bob, by his long polls; against a node without them, by polls the test asks for.
    bool arrived(const std::string& relpath, const std::string& content) {
        if (!node_->extensions()) go(bob_.folder->poll_remote());
        return has(bob_, relpath, content);
    }
    bool gone(const Device& device, const std::string& relpath) {
        std::error_code ec;
        return !std::filesystem::exists(device.cedar / relpath, ec);
    }
    // Published by alice: its state recorded and nothing left to upload.
    bool published(const std::string& relpath) {
        auto& folder = alice_.folder->config();
        return folder.find_currentsnapshot_pathstate(relpath).has_value() &&
               folder.get_all_localsnapshot_paths().empty();
    }
    std::string errors() { return ::testing::PrintToString(status_.errors()); }

    bool until(const std::function<bool()>& done) { return cedar::testing::until(io_, done, std::chrono::seconds(10)); }
    template <class T>
    T go(asio::awaitable<T> work) {
        return cedar::testing::run(io_, std::move(work));
    }

    testing::TempDir dir_;
    asio::io_context io_;
    async::ManualClock clock_{io_, 1'700'000'000.0};
    grid::GroveClient client_{io_.get_executor(), grid::read_node_url(node_->node_dir())};
    testing::RecordingStatus status_;
    Device alice_;
    Device bob_;
};

TEST_F(WatchingTest, a_saved_file_travels_without_a_requested_scan_or_poll_and_a_burst_is_one_scan) {
    set_up();
    auto& scanner = alice_.folder->scanner_service();
    ASSERT_TRUE(scanner.watching());
    write_file(alice_.cedar / "notes.txt", "saved");
    until([&] { return published("notes.txt"); });
    // Bob hears of it by his long poll at the node (a node without them is the last test's).
    if (node_->extensions()) until([&] { return has(bob_, "notes.txt", "saved"); });

    // Writes a few milliseconds apart, the loop running between them, for longer than one
    // quiet period in all: they are gathered while they keep coming.
    const auto scans = scanner.change_scans();
    for (int i = 0; i < 20; ++i) {
        write_file(alice_.cedar / fmt::format("sub/burst-{}.txt", i), "burst");
        io_.restart();
        io_.run_for(std::chrono::milliseconds(10));
    }
    until([&] { return arrived("sub/burst-19.txt", "burst") && arrived("sub/burst-0.txt", "burst"); });
    EXPECT_EQ(scanner.change_scans(), scans + 1);
    EXPECT_TRUE(status_.errors().empty()) << errors();
}

TEST_F(WatchingTest, a_renamed_directory_and_a_file_replaced_by_a_directory_are_a_removal_and_a_creation) {
    set_up();
    write_file(alice_.cedar / "old/a.txt", "a");
    write_file(alice_.cedar / "old/deep/b.txt", "b");
    write_file(alice_.cedar / "thing", "a file");
    ASSERT_TRUE(until([&] { return arrived("old/deep/b.txt", "b") && arrived("thing", "a file"); }));

    std::filesystem::rename(alice_.cedar / "old", alice_.cedar / "new");
    ASSERT_TRUE(until([&] {
        return arrived("new/a.txt", "a") && arrived("new/deep/b.txt", "b") && gone(bob_, "old/a.txt");
    }));
    // The moved directories are watched where they are now, and no more where they were.
    write_file(alice_.cedar / "new/deep/c.txt", "c");
    ASSERT_TRUE(until([&] { return arrived("new/deep/c.txt", "c"); }));
    EXPECT_TRUE(gone(bob_, "old/deep/c.txt"));

    // As a full scan would: the recorded file is reported as now a directory, and what the
    // directory holds is taken, also what it gets later (it is watched from its creation).
    std::filesystem::remove(alice_.cedar / "thing");
    write_file(alice_.cedar / "thing/inside.txt", "inside");
    ASSERT_TRUE(until([&] { return published("thing/inside.txt"); }));
    write_file(alice_.cedar / "thing/later.txt", "later");
    ASSERT_TRUE(until([&] { return published("thing/later.txt"); }));
    EXPECT_NE(errors().find("File thing was a file, and now is a directory."), std::string::npos) << errors();
}

TEST_F(WatchingTest, an_overflowing_event_queue_leads_to_a_full_scan_that_misses_nothing) {
    set_up();
    write_file(alice_.cedar / "one", "1");
    write_file(alice_.cedar / "two", "2");
    until([&] { return published("one") && published("two"); });
    // More events than the kernel queues (fs.inotify.max_queued_events, 16384 by default) while
    // the loop does not read: alternating files, so that the kernel cannot merge them.
    for (int i = 0; i < 20000; ++i) {
        struct timeval times[2] = {{1'600'000'000 + i, 0}, {1'600'000'000 + i, 0}};
        ::utimes((alice_.cedar / (i % 2 ? "one" : "two")).c_str(), times);
    }
    // Its event is lost in the overflow.
    write_file(alice_.cedar / "sub/late.txt", "late");
    until([&] { return arrived("sub/late.txt", "late"); });
    EXPECT_NE(errors().find("fs.inotify.max_queued_events"), std::string::npos) << errors();
}

TEST_F(WatchingTest, watches_that_run_out_are_reported_and_the_periodic_scan_finds_what_they_miss) {
    // The folder's own directory gets its watch; the others find the limit reached.
    int watches = 0;
    set_up(true, [&](int fd, const char* path, std::uint32_t mask) {
        if (watches++ > 0) {
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(fd, path, mask);
    });
    EXPECT_NE(errors().find("sysctl fs.inotify.max_user_watches"), std::string::npos) << errors();
    write_file(alice_.cedar / "top.txt", "watched");
    until([&] { return arrived("top.txt", "watched"); });

    write_file(alice_.cedar / "sub/unwatched.txt", "found later");
    clock_.advance(60);
    until([&] { return arrived("sub/unwatched.txt", "found later"); });
}

TEST_F(WatchingTest, without_the_long_poll_the_other_device_polls_at_its_interval) {
    // A daemon that has not seen the extension advertised polls as before.
    set_up(false);
    write_file(alice_.cedar / "notes.txt", "saved");
    until([&] { return published("notes.txt"); });
    go(alice_.folder->file_factory().finish());
    io_.restart();
    io_.run_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(gone(bob_, "notes.txt"));
    clock_.advance(60);
    until([&] { return has(bob_, "notes.txt", "saved"); });
}

TEST_F(WatchingTest, a_directory_that_stops_being_ignored_is_scanned_whole_and_watched_from_then_on) {
    if (!node_->extensions()) GTEST_SKIP() << "the node serves only the plain requests";
    set_up();
    write_file(alice_.cedar / ".cedarignore", "build/\n");
    write_file(alice_.cedar / "build/out.o", "object");
    ASSERT_TRUE(until([&] { return has(bob_, ".cedarignore", "build/\n") && published(".cedarignore"); }));
    EXPECT_FALSE(published("build/out.o"));

    // The change is the ignore file's alone; what it no longer ignores is found all the same.
    write_file(alice_.cedar / ".cedarignore", "# nothing ignored\n");
    ASSERT_TRUE(until([&] { return has(bob_, "build/out.o", "object"); })) << errors();
    write_file(alice_.cedar / "build/later.o", "later");
    ASSERT_TRUE(until([&] { return has(bob_, "build/later.o", "later"); })) << errors();
}

}  // namespace
}  // namespace cedar::engine
