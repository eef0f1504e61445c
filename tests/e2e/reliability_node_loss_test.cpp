// The node losing objects that it had answered as uploaded: a power loss takes every object
// stored since the node's last durable directory change, and the node refuses to link such an
// object ("not stored", 409) until it is uploaded again. Alice's snapshot is uploaded while every link
// fails; then alice stops, the node loses the snapshot and both start again. Alice's folder
// must still start, and her file must still reach bob.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "db/sqlite.h"
#include "grid/base32.h"
#include "common.h"
#include "two_daemons.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The newest object row of a stopped node's store (a running node keeps its store to itself).
std::int64_t newest_object(const fs::path& node_dir) {
    auto db = db::Connection::open(node_dir / "store" / "grove.sqlite");
    auto query = db->prepare("SELECT coalesce(max(rowid), 0) FROM immutables");
    query.step();
    return query.int64(0);
}

// What a power loss does to a stopped node's store when no directory change has been made
// durable since `newest_before`: the objects stored after it are gone, rows and content.
// Returns how many were lost.
int lose_objects_stored_after(const fs::path& node_dir, std::int64_t newest_before) {
    const auto store = node_dir / "store";
    auto db = db::Connection::open(store / "grove.sqlite");
    int lost = 0;
    {
        auto query = db->prepare("SELECT storage_index FROM immutables WHERE rowid > ?");
        query.bind(1, newest_before);
        while (query.step()) {
            fs::remove(store / "immutable" / grid::base32_encode(query.blob(0)));
            ++lost;
        }
    }
    db->execute("DELETE FROM immutables WHERE rowid > ?", newest_before);
    return lost;
}

class NodeLoss : public ::testing::Test {
protected:
    NodeLoss() : node_(new_node_on_fixed_port()), folder_(*node_, temp_.path(), io_) {}

    void SetUp() override { folder_.set_up(FolderIntervals{.alice_scan = std::nullopt, .poll = 1}); }
    void TearDown() override { folder_.stop_daemons(); }

    std::unique_ptr<GroveProcess> node_;
    TempDir temp_;
    asio::io_context io_;
    TwoDaemonFolder folder_;
};

TEST_F(NodeLoss, a_snapshot_the_node_lost_before_it_was_linked_is_uploaded_again_at_start) {
    node_->kill();
    auto newest_linked = newest_object(node_->node_dir());
    node_->start();
    // Every link fails (a plain one or a group), so alice's snapshot is uploaded but never linked.
    node_->control(io_, "faults", R"({"count": 100000, "status": 500, "method": "PUT", "path_prefix": "/uri/"})");
    node_->control(io_, "faults", R"({"count": 100000, "status": 500, "method": "POST", "path_prefix": "/uri/"})");
    write_version(folder_.alice_dir() / "a.txt", "alice's words");
    folder_.scan(folder_.alice());
    ASSERT_TRUE(wait_for([&] { return has_error(folder_.status_events(folder_.alice()), "Error updating personal DMD"); },
                         std::chrono::seconds(60)))
        << folder_.alice().log();
    EXPECT_EQ(folder_.alice().stop(), 0);

    node_->kill();
    ASSERT_GE(lose_objects_stored_after(node_->node_dir(), newest_linked), 1);
    node_->start();
    folder_.alice().start();

    ASSERT_TRUE(folder_.poll_until({&folder_.bob()},
                                   [&] { return content_of(folder_.bob_dir() / "a.txt") == "alice's words"; }))
        << folder_.alice().log();
}

}  // namespace
}  // namespace cedar::testing
