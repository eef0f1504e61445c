// The folder's snapshot queue against a real folder database and real files: parents chosen
// from the store, deletions, refusals, order, and what a stop does to waiting requesters.
#include "engine/local_snapshot_service.h"

#include "async/clock.h"
#include "async/cooperator.h"
#include "async/task_group.h"
#include "config/errors.h"
#include "config/folder_fixture.h"
#include "fs/path_state.h"
#include "support/files.h"
#include "support/loop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace cedar::engine {
namespace {

using testing::read_file;
using testing::write_file;

using testing::run;

class LocalSnapshotServiceTest : public testing::FolderTest {
protected:
    LocalSnapshotServiceTest() {
        config_folder_ = folder();
        creator_ = std::make_unique<LocalSnapshotCreator>(*config_folder_, clock_, &cooperator_);
        service_ = std::make_unique<LocalSnapshotService>(io_.get_executor(), *config_folder_, *creator_);
        run(io_, service_->start());
    }
    ~LocalSnapshotServiceTest() override { run(io_, service_->stop()); }

    std::shared_ptr<snapshot::LocalSnapshot> add(const std::filesystem::path& path) {
        auto done = service_->add_file(path);
        return run(io_, done.wait());
    }

    // The snapshot's content as stored: its row's, or its stash file's.
    std::string content_of(const snapshot::LocalSnapshot& snapshot) {
        return snapshot.content_in_database ? config_folder_->read_local_snapshot_content(snapshot)
                                            : read_file(*snapshot.content_path);
    }

    // The failure of add_file, which must come back in the Completion rather than be thrown.
    std::string refusal(const std::filesystem::path& path) {
        auto done = service_->add_file(path);
        try {
            run(io_, done.wait());
        } catch (const config::APIError& e) {
            EXPECT_EQ(e.code(), 406);
            return e.reason();
        }
        ADD_FAILURE() << "no refusal for " << path;
        return {};
    }

    asio::io_context io_;
    async::ManualClock clock_{io_, 5000.75};
    // One slice per copied chunk, so that a test can stop the service in the middle of a copy.
    async::Cooperator cooperator_{io_.get_executor(), 0.0};
    std::shared_ptr<config::CedarFolderConfig> config_folder_;
    std::unique_ptr<LocalSnapshotCreator> creator_;
    std::unique_ptr<LocalSnapshotService> service_;
};

TEST_F(LocalSnapshotServiceTest, a_pending_snapshot_is_the_only_parent_of_the_next) {
    auto path = cedar_dir() / "docs" / "a.txt";
    write_file(path, "first");
    auto first = add(path);
    EXPECT_EQ(first->relpath, "docs/a.txt");
    EXPECT_TRUE(first->parents_local.empty());
    EXPECT_TRUE(first->parents_remote.empty());
    EXPECT_EQ(content_of(*first), "first");
    EXPECT_EQ(config_folder_->get_currentsnapshot_pathstate("docs/a.txt"), fs::get_pathinfo(path).state);

    write_file(path, "second");
    auto second = add(path);
    ASSERT_EQ(second->parents_local.size(), 1u);
    EXPECT_EQ(second->parents_local[0].get(), first.get());
    EXPECT_TRUE(second->parents_remote.empty());
    EXPECT_EQ(config_folder_->get_local_snapshot("docs/a.txt").get(), second.get());
    // The modification time travels in whole seconds.
    EXPECT_EQ(second->metadata["mtime"], *fs::ns_to_seconds(fs::get_pathinfo(path).state->mtime_ns));
}

TEST_F(LocalSnapshotServiceTest, small_contents_are_stored_with_the_snapshot_and_larger_ones_stashed) {
    struct Case {
        std::int64_t size;
        bool in_database;
    };
    const std::vector<Case> cases{{0, true}, {in_database_threshold, true}, {in_database_threshold + 1, false}};
    auto content = [](std::int64_t size) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
        return bytes;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto name = "f" + std::to_string(c.size);
        write_file(cedar_dir() / name, content(c.size));
        auto made = add(cedar_dir() / name);
        EXPECT_EQ(made->content_in_database, c.in_database);
        EXPECT_EQ(made->content_path.has_value(), !c.in_database);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_folder_->stash_path()),
                            std::filesystem::directory_iterator()),
              1);
    // Rebuilt from the database (no live object is left), each has its whole content, and an
    // empty one is still an empty file, not a deletion.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto stored = config_folder_->get_local_snapshot("f" + std::to_string(c.size));
        EXPECT_EQ(stored->content_bytes, nullptr);
        EXPECT_FALSE(stored->is_delete());
        EXPECT_EQ(content_of(*stored), content(c.size));
    }
}

TEST_F(LocalSnapshotServiceTest, a_published_snapshot_is_the_parent_once_nothing_is_pending) {
    auto path = cedar_dir() / "b.txt";
    write_file(path, "v1");
    auto published = testing::remote_snapshot("b.txt", "bob", 3);
    config_folder_->store_downloaded_snapshot("b.txt", published, fs::get_pathinfo(path).state);

    write_file(path, "v2");
    auto next = add(path);
    EXPECT_TRUE(next->parents_local.empty());
    ASSERT_EQ(next->parents_remote.size(), 1u);
    EXPECT_EQ(next->parents_remote[0], published.capability);
}

TEST_F(LocalSnapshotServiceTest, deletions) {
    // Never snapshotted, never downloaded: nothing to delete, and nothing is stored.
    auto done = service_->add_file(cedar_dir() / "a.txt");
    try {
        run(io_, done.wait());
        ADD_FAILURE() << "a deletion without parents was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "a.txt is deleted but no parents found");
    }
    EXPECT_TRUE(config_folder_->get_all_localsnapshot_paths().empty());

    // Removed after it was downloaded: a deletion whose parent is the published snapshot.
    auto published = testing::remote_snapshot("gone.txt", "bob", 4);
    config_folder_->store_downloaded_snapshot("gone.txt", published, fs::PathState{3, 1, 1});
    auto deletion = add(cedar_dir() / "gone.txt");
    EXPECT_TRUE(deletion->is_delete());
    ASSERT_EQ(deletion->parents_remote.size(), 1u);
    EXPECT_EQ(deletion->parents_remote[0], published.capability);
    EXPECT_EQ(deletion->metadata["mtime"], 5000);
    EXPECT_EQ(config_folder_->get_currentsnapshot_pathstate("gone.txt"), fs::PathState{});
}

TEST_F(LocalSnapshotServiceTest, refuses_paths_that_are_not_files_of_the_folder) {
    auto folder = cedar_dir().string();
    std::filesystem::create_directories(cedar_dir() / "sub");
    std::filesystem::create_directories(dir_ / "outside");
    write_file(dir_ / "outside" / "secret", "not yours");
    std::filesystem::create_directory_symlink(dir_ / "outside", cedar_dir() / "escape");
    std::filesystem::create_directory_symlink(cedar_dir() / "sub", cedar_dir() / "sublink");

    auto not_within = [&](const std::string& path) {
        return "The path being added ''" + path + "'' is not within ''" + folder + "''";
    };
    EXPECT_EQ(refusal(cedar_dir()), not_within(folder));
    EXPECT_EQ(refusal(dir_ / "outside" / "secret"), not_within((dir_ / "outside" / "secret").string()));
    EXPECT_EQ(refusal(cedar_dir() / ".." / "outside" / "secret"),
              not_within((cedar_dir() / ".." / "outside" / "secret").string()));
    EXPECT_EQ(refusal(cedar_dir() / "escape" / "secret"), not_within((cedar_dir() / "escape" / "secret").string()));
    EXPECT_EQ(refusal(cedar_dir() / "sub"), "expected a regular file, '" + folder + "/sub' is a directory");
    EXPECT_EQ(refusal(cedar_dir() / "sublink"), "expected a regular file, '" + folder + "/sublink' is a directory");
    EXPECT_TRUE(config_folder_->get_all_localsnapshot_paths().empty());
    EXPECT_TRUE(std::filesystem::is_empty(config_folder_->stash_path()));
}

// The scan that asked for a snapshot saw a regular file; by the time the snapshot is made, the
// file or one of its directories may have been swapped for a link to something outside the
// folder. Nothing behind such a link may be read, let alone stashed for publication.
TEST_F(LocalSnapshotServiceTest, never_reads_through_a_link_swapped_in_after_the_request) {
    const std::string secret = "the private key of somebody";
    write_file(dir_ / "outside" / "a.txt", secret);
    struct Case {
        std::string what;
        std::function<void()> swap;
    };
    const auto docs = cedar_dir() / "docs";
    std::vector<Case> cases{
        {"the file",
         [&] {
             std::filesystem::remove(docs / "a.txt");
             std::filesystem::create_symlink(dir_ / "outside" / "a.txt", docs / "a.txt");
         }},
        {"its directory",
         [&] {
             std::filesystem::remove_all(docs);
             std::filesystem::create_directory_symlink(dir_ / "outside", docs);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(docs);
        write_file(docs / "a.txt", "harmless");
        auto done = service_->add_file(docs / "a.txt");
        c.swap();
        try {
            run(io_, done.wait());
            ADD_FAILURE() << "a snapshot was made through a link";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(config_folder_->get_all_localsnapshot_paths().empty());
        for (const auto& entry : std::filesystem::directory_iterator(config_folder_->stash_path())) {
            EXPECT_NE(read_file(entry.path()), secret) << entry.path();
        }
    }
}

TEST_F(LocalSnapshotServiceTest, requests_complete_in_the_order_made) {
    // The first takes four turns of the loop to copy and the second one: run side by side,
    // the second would finish first.
    write_file(cedar_dir() / "big", std::string(4 * 1048576, 'x'));
    write_file(cedar_dir() / "small", "s");
    std::vector<std::string> order;
    async::TaskGroup waiters(io_.get_executor());
    for (auto name : {"big", "small"}) {
        auto done = service_->add_file(cedar_dir() / name);
        waiters.spawn([](async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> done,
                         std::vector<std::string>& order) -> asio::awaitable<void> {
            order.push_back((co_await done.wait())->relpath);
        }(done, order));
    }
    run(io_, waiters.join());
    EXPECT_EQ(order, (std::vector<std::string>{"big", "small"}));
}

TEST_F(LocalSnapshotServiceTest, requests_made_together_are_one_batch_whose_failures_are_each_their_own) {
    for (auto name : {"a", "c", "e"}) write_file(cedar_dir() / name, name);
    // "b" and "d" never existed and have no snapshot: each fails alone.
    std::vector<async::Completion<std::shared_ptr<snapshot::LocalSnapshot>>> made;
    for (auto name : {"a", "b", "c", "d", "e"}) made.push_back(service_->add_file(cedar_dir() / name));
    run(io_, made.back().wait());
    for (auto& one : made) ASSERT_TRUE(one.done());
    EXPECT_EQ(made[0].get()->relpath, "a");
    EXPECT_THROW(made[1].get(), std::runtime_error);
    EXPECT_EQ(made[2].get()->relpath, "c");
    EXPECT_THROW(made[3].get(), std::runtime_error);
    EXPECT_EQ(made[4].get()->relpath, "e");
    EXPECT_EQ(config_folder_->get_all_localsnapshot_paths(), (std::set<std::string>{"a", "c", "e"}));
    for (auto i : {0, 2, 4}) {
        EXPECT_EQ(content_of(*made[i].get()), made[i].get()->relpath);
    }
}

TEST_F(LocalSnapshotServiceTest, stop_cancels_the_request_in_progress_and_those_queued) {
    // Eight chunks: the copy takes eight turns of the loop.
    write_file(cedar_dir() / "big", std::string(8 * 1048576, 'x'));
    write_file(cedar_dir() / "small", "s");
    auto working = service_->add_file(cedar_dir() / "big");
    auto queued = service_->add_file(cedar_dir() / "small");
    io_.restart();
    for (int turn = 0; turn < 4; ++turn) {
        io_.run_one();
    }
    ASSERT_FALSE(working.done());

    run(io_, service_->stop());
    for (auto* done : {&working, &queued}) {
        ASSERT_TRUE(done->done());
        EXPECT_THROW(done->get(), async::Cancelled);
    }
    EXPECT_TRUE(config_folder_->get_all_localsnapshot_paths().empty());

    // Started again, the service takes new requests.
    run(io_, service_->start());
    EXPECT_EQ(add(cedar_dir() / "small")->relpath, "small");
}

}  // namespace
}  // namespace cedar::engine
