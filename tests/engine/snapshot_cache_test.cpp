// The remote snapshot cache against a real cedar-grove node: whole histories read once and
// breadth first, ancestry over a chain and over branches that meet, histories that name a
// snapshot twice or (through recorded snapshots) in a loop, a parent that cannot be read, and
// the first check after a restart, when our last upload's ancestors were never read.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/remote_snapshot_cache.h"
#include "log/log.h"
#include "snapshot/remote_format.h"
#include "support/loop.h"
#include "support/node_suite.h"

namespace cedar::engine {
namespace {

using grid::Capability;
using snapshot::RemoteSnapshot;
using testing::GroveProcess;
using testing::run;
using ojson = nlohmann::ordered_json;

class SnapshotCacheTest : public cedar::testing::NodeSuite<> {
protected:
    void SetUp() override { node_->control(io_, "reset"); }

    template <class T>
    T go(asio::awaitable<T> work) {
        return run(io_, std::move(work));
    }

    // Publishes one version of "f" by `author` with the given parents.
    RemoteSnapshot publish(const std::vector<Capability>& parents, const snapshot::LocalAuthor& author) {
        auto path = node_->scratch_dir() / fmt::format("stash-{}", stash_count_);
        std::ofstream(path, std::ios::binary)
            << fmt::format("version {} of f, long enough to be a CHK file", stash_count_);
        ++stash_count_;
        auto local = std::make_shared<snapshot::LocalSnapshot>(
            "f", author, ojson{{"mtime", 1700000000}, {"ctime", 1700000000}}, path,
            std::vector<std::shared_ptr<snapshot::LocalSnapshot>>{}, parents);
        return go(snapshot::write_snapshot_to_grove(local, author, client_));
    }
    RemoteSnapshot publish(const std::vector<Capability>& parents = {}) { return publish(parents, author_); }

    // Snapshots read from the node since the last reset: each read fetches the snapshot's
    // directory and then its metadata object.
    std::size_t snapshots_read() {
        std::size_t reads = 0;
        for (const auto& entry : node_->requests(io_)) {
            if (entry["method"] == "GET" && entry["target"].get<std::string>().ends_with("?t=json")) {
                ++reads;
            }
        }
        return reads;
    }
    bool ancestor(const Capability& target, const Capability& child) {
        return go(cache_.is_ancestor_of(target, child));
    }

    asio::io_context io_;
    grid::GroveClient client_{io_.get_executor(), grid::read_node_url(node_->node_dir())};
    RemoteSnapshotCacheService cache_{io_.get_executor(), client_};
    snapshot::LocalAuthor author_ = snapshot::create_local_author("desk");
    int stash_count_ = 0;
};

TEST_F(SnapshotCacheTest, a_chain_is_read_whole_once_and_answers_ancestry_without_reading) {
    auto a = publish();
    auto b = publish({a.capability});
    auto c = publish({b.capability});
    auto d = publish({c.capability});
    node_->control(io_, "reset");

    std::ostringstream log_lines;
    log::start_logging({std::make_shared<log::StreamDestination>(log_lines)});
    auto read = go(cache_.get_snapshot_from_capability(d.capability));
    auto again = go(cache_.get_snapshot_from_capability(d.capability));
    log::stop_logging();

    EXPECT_EQ(read.capability, d.capability);
    EXPECT_EQ(read.parents_raw, d.parents_raw);
    EXPECT_EQ(again.metadata, d.metadata);
    EXPECT_EQ(cache_.size(), 4u);
    for (const auto* snapshot : {&a, &b, &c}) {
        ASSERT_NE(cache_.find(snapshot->capability), nullptr);
        EXPECT_EQ(cache_.find(snapshot->capability)->metadata, snapshot->metadata);
    }
    EXPECT_EQ(snapshots_read(), 4u);

    std::vector<ojson> ends;
    std::size_t cached_messages = 0;
    std::istringstream lines(log_lines.str());
    for (std::string line; std::getline(lines, line);) {
        auto entry = ojson::parse(line);
        if (entry.value("action", "") == "cache-service:locate_snapshot" && entry["status"] == "succeeded") {
            ends.push_back(entry["fields"]);
        }
        if (entry.value("message", "") == "remote-cache:cached") {
            EXPECT_EQ(entry["fields"]["relpath"], "f");
            ++cached_messages;
        }
    }
    EXPECT_EQ(ends, (std::vector<ojson>{{{"cached", false}}, {{"cached", true}}}));
    EXPECT_EQ(cached_messages, 4u);

    node_->control(io_, "reset");
    EXPECT_TRUE(ancestor(a.capability, d.capability));
    EXPECT_TRUE(ancestor(c.capability, d.capability));
    EXPECT_FALSE(ancestor(d.capability, a.capability));
    EXPECT_TRUE(ancestor(d.capability, d.capability));
    EXPECT_EQ(snapshots_read(), 0u);
}

TEST_F(SnapshotCacheTest, branches_that_meet_are_read_and_walked_once) {
    auto root = publish();
    auto left = publish({root.capability});
    auto right = publish({root.capability});
    // The merge names the right branch twice, as a careless writer might.
    auto merge = publish({left.capability, right.capability, right.capability});
    auto unrelated = publish();
    node_->control(io_, "reset");

    go(cache_.get_snapshot_from_capability(merge.capability));
    EXPECT_EQ(snapshots_read(), 4u);
    EXPECT_TRUE(ancestor(root.capability, merge.capability));
    EXPECT_TRUE(ancestor(right.capability, merge.capability));
    EXPECT_FALSE(ancestor(left.capability, right.capability));
    EXPECT_FALSE(ancestor(merge.capability, root.capability));

    // The unrelated snapshot's text is met nowhere in the history, so nothing more is read.
    EXPECT_FALSE(ancestor(unrelated.capability, merge.capability));
    EXPECT_EQ(snapshots_read(), 4u);
}

TEST_F(SnapshotCacheTest, a_loop_through_recorded_snapshots_ends) {
    auto base = publish();
    auto unrelated = publish();
    // Recorded snapshots are not checked against the grid; two that name each other must not
    // make the walk go round for ever.
    auto first = publish({base.capability});
    auto second = publish({first.capability});
    auto looped_first = first;
    looped_first.parents_raw.push_back(second.capability.danger_real_capability_string());
    cache_.record_snapshot(looped_first);
    cache_.record_snapshot(second);

    EXPECT_TRUE(ancestor(base.capability, second.capability));
    EXPECT_FALSE(ancestor(unrelated.capability, second.capability));
    EXPECT_FALSE(ancestor(unrelated.capability, first.capability));
    EXPECT_EQ(cache_.size(), 3u);
}

TEST_F(SnapshotCacheTest, a_history_that_cannot_be_read_whole_is_not_cached_and_fails_checks) {
    auto never_uploaded = grid::make_chk_capability(std::string(16, 'k'), std::string(32, 'h'), 1, 1, 900,
                                                    grid::Directory::yes);
    auto orphan = publish({never_uploaded});
    auto child = publish({orphan.capability});
    auto unrelated = publish();

    try {
        go(cache_.get_snapshot_from_capability(child.capability));
        ADD_FAILURE() << "a history with a missing parent was accepted";
    } catch (const AncestorUnreadable& error) {
        EXPECT_EQ(error.relpath(), "f");
        EXPECT_EQ(std::string(error.what()).find("URI:"), std::string::npos) << error.what();
        EXPECT_THROW(std::rethrow_exception(error.cause()), grid::GroveAPIError);
    }
    // Nothing of a history that could not be read whole is cached, so the snapshot is not
    // handed out later as if its history were known: asking again reads and fails again.
    EXPECT_FALSE(cache_.knows(child.capability));
    EXPECT_FALSE(cache_.knows(orphan.capability));
    EXPECT_EQ(cache_.find(child.capability), nullptr);
    EXPECT_THROW(go(cache_.get_snapshot_from_capability(child.capability)), AncestorUnreadable);
    // A check meets the gap and fails rather than answering false.
    EXPECT_THROW(ancestor(unrelated.capability, child.capability), AncestorUnreadable);
    // The missing snapshot itself is recognised by its name without reading it.
    EXPECT_TRUE(ancestor(never_uploaded, child.capability));
    EXPECT_TRUE(ancestor(orphan.capability, child.capability));
}

TEST_F(SnapshotCacheTest, after_a_restart_our_upload_is_recognised_under_another_participants_version) {
    // Written before the restart: this process never read it.
    auto before_restart = publish();
    // Our first upload after the restart is recorded, not read; another participant then
    // builds on it.
    auto ours = publish({before_restart.capability});
    cache_.record_snapshot(ours);
    auto other_author = snapshot::create_local_author("laptop");
    auto theirs = publish({ours.capability}, other_author);
    node_->control(io_, "reset");

    go(cache_.get_snapshot_from_capability(theirs.capability));
    EXPECT_EQ(snapshots_read(), 1u);
    EXPECT_TRUE(ancestor(ours.capability, theirs.capability));
    EXPECT_EQ(snapshots_read(), 1u);

    // Answers that need the older versions read them on the way.
    EXPECT_FALSE(ancestor(theirs.capability, ours.capability));
    EXPECT_TRUE(ancestor(before_restart.capability, theirs.capability));
    EXPECT_EQ(snapshots_read(), 2u);
    EXPECT_TRUE(cache_.knows(before_restart.capability));
}

TEST_F(SnapshotCacheTest, a_snapshot_no_longer_kept_is_read_again_alone_and_its_history_stays_known) {
    // Keeps only the last snapshot used.
    RemoteSnapshotCacheService small{io_.get_executor(), client_, 1};
    auto a = publish();
    auto b = publish({a.capability});
    auto c = publish({b.capability});
    auto d = publish({c.capability});
    node_->control(io_, "reset");

    go(small.get_snapshot_from_capability(d.capability));
    EXPECT_EQ(small.size(), 4u);
    EXPECT_EQ(small.kept(), 1u);
    EXPECT_EQ(snapshots_read(), 4u);
    // Ancestry comes from the index alone.
    EXPECT_TRUE(go(small.is_ancestor_of(a.capability, d.capability)));
    EXPECT_FALSE(go(small.is_ancestor_of(d.capability, b.capability)));
    EXPECT_EQ(snapshots_read(), 4u);

    auto again = go(small.get_snapshot_from_capability(c.capability));
    EXPECT_EQ(again.metadata, c.metadata);
    EXPECT_EQ(snapshots_read(), 5u) << "only the snapshot itself is read again";
    EXPECT_EQ(small.kept(), 1u);
}

TEST_F(SnapshotCacheTest, new_snapshots_asked_for_together_are_read_side_by_side) {
    std::vector<RemoteSnapshot> published{publish(), publish(), publish()};
    node_->control(io_, "reset");
    node_->control(io_, "latency", R"({"seconds": 0.1})");
    auto& tasks = testing::tasks(io_);
    std::vector<async::Task<RemoteSnapshot>> reads;
    for (const auto& snapshot : published) reads.push_back(tasks.spawn(cache_.get_snapshot_from_capability(snapshot.capability)));
    ASSERT_TRUE(testing::until(io_, [&] {
        return std::all_of(reads.begin(), reads.end(), [](auto& t) { return t.done(); });
    }));
    for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i].result().get().metadata, published[i].metadata);
    // Every snapshot's directory was asked for before any metadata object: no read waited
    // for another to end.
    std::vector<std::string> kinds;
    for (const auto& entry : node_->requests(io_)) {
        kinds.push_back(entry["target"].get<std::string>().ends_with("?t=json") ? "directory" : "metadata");
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"directory", "directory", "directory", "metadata", "metadata", "metadata"}));
    EXPECT_EQ(cache_.size(), 3u);
}

TEST_F(SnapshotCacheTest, a_child_not_yet_cached_is_read_for_the_check) {
    auto parent = publish();
    auto child = publish({parent.capability});
    node_->control(io_, "reset");
    EXPECT_TRUE(ancestor(parent.capability, child.capability));
    EXPECT_EQ(snapshots_read(), 1u);
}

}  // namespace
}  // namespace cedar::engine
