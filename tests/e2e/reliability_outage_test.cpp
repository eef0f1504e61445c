// Node outages in the middle of a sync between alice's and bob's daemons: the node stopped
// for 30 seconds and started again on its store, or answering every request with 500, or
// dropping every connection, for a while (its test controls). Throughout, both daemons keep
// serving their API, their status streams say that the node is not connected and alice's
// reports the failed uploads; once the node is back the status says so and bob's folder ends
// byte-identical to alice's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "common.h"
#include "two_daemons.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool node_happy(const nlohmann::json& events) {
    const auto& last = events.back();
    return last.at("kind") == "grove-connection-changed" && last.at("happy") == true;
}

bool transfers_pending(const nlohmann::json& events) {
    return std::any_of(events.begin(), events.end(), [](const nlohmann::json& event) {
        return event.at("kind") == "upload-queued" || event.at("kind") == "download-queued";
    });
}

class NodeOutage : public ::testing::Test {
protected:
    NodeOutage() : node_(new_node_on_fixed_port()), folder_(*node_, temp_.path(), io_) {}

    void SetUp() override { folder_.set_up(FolderIntervals{.alice_scan = std::nullopt, .poll = 1}); }
    void TearDown() override { folder_.stop_daemons(); }

    // Files for alice to upload: enough of them, some above the small-file path, that the
    // upload is still going when the outage begins.
    void write_files(int count) {
        for (int i = 0; i < count; ++i) {
            auto size = i % 4 == 0 ? 100 * 1024 + i : 100 + i;
            std::string content(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26));
            auto relpath = (i % 2 ? "sub/" : "") + std::string("file") + std::to_string(i) + ".bin";
            write_version(folder_.alice_dir() / relpath, content);
            expected_[relpath] = std::move(content);
        }
    }

    // While the node is away: both daemons answer their API, and their status says the node
    // is not connected; alice's also holds a failed upload or link.
    void expect_the_outage_reported() {
        EXPECT_TRUE(wait_for(
            [&] {
                auto alice = folder_.status_events(folder_.alice());
                auto bob = folder_.status_events(folder_.bob());
                return !node_happy(alice) && !node_happy(bob) && has_error(alice, "Error ");
            },
            std::chrono::seconds(60)))
            << "alice: " << folder_.status_events(folder_.alice()).dump()
            << "\nbob: " << folder_.status_events(folder_.bob()).dump();
        for (auto* daemon : {&folder_.alice(), &folder_.bob()}) {
            auto folders = folder_.call(*daemon, [](cli::CedarFolderClient& c) { return c.list_folders(false); });
            EXPECT_TRUE(folders.contains(TwoDaemonFolder::folder_name)) << folders.dump();
        }
    }

    // After the node is back: the status says so, bob has every file, nothing is left waiting.
    void expect_recovery() {
        EXPECT_TRUE(wait_for(
            [&] {
                return node_happy(folder_.status_events(folder_.alice())) &&
                       node_happy(folder_.status_events(folder_.bob()));
            },
            std::chrono::seconds(60)));
        folder_.scan(folder_.alice());
        ASSERT_TRUE(folder_.poll_until({&folder_.bob()}, [&] {
            for (const auto& [relpath, content] : expected_) {
                if (content_of(folder_.bob_dir() / relpath) != content) {
                    return false;
                }
            }
            return tree(folder_.bob_dir()).size() == expected_.size();
        })) << folder_.alice().log() << folder_.bob().log();
        EXPECT_TRUE(wait_for(
            [&] {
                return !transfers_pending(folder_.status_events(folder_.alice())) &&
                       !transfers_pending(folder_.status_events(folder_.bob()));
            },
            std::chrono::seconds(60)));
        EXPECT_EQ(folder_.conflicts(folder_.bob()), nlohmann::ordered_json::object());
    }

    std::unique_ptr<GroveProcess> node_;
    TempDir temp_;
    asio::io_context io_;
    TwoDaemonFolder folder_;
    std::map<std::string, std::string> expected_;
};

TEST_F(NodeOutage, a_node_stopped_for_30_seconds_mid_sync_is_caught_up_with_once_it_is_back) {
    // Slow requests keep the upload going long enough to stop the node in its middle.
    node_->control(io_, "latency", R"({"seconds": 0.2})");
    write_files(16);
    folder_.scan(folder_.alice());
    ASSERT_TRUE(wait_for(
        [&] {
            auto requests = node_->requests(io_);
            // An upload on its way, alone (PUT) or with the others (POST ?t=upload-many): the
            // node holds it for the latency, and every file is still to be linked.
            return std::any_of(requests.begin(), requests.end(), [](const nlohmann::json& request) {
                return request.at("method") == "PUT" ||
                       request.at("target").get<std::string>().ends_with("?t=upload-many");
            });
        },
        std::chrono::seconds(60)));
    ASSERT_EQ(node_->stop(), 0);
    auto stopped_at = Clock::now();

    expect_the_outage_reported();
    // The files not uploaded before the stop are still waiting in alice's status.
    EXPECT_TRUE(transfers_pending(folder_.status_events(folder_.alice())));
    std::this_thread::sleep_until(stopped_at + std::chrono::seconds(30));

    node_->start();
    expect_recovery();
}

struct Fault {
    std::string name;
    std::string control;  // the body of the node's "faults" control
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class NodeFaults : public NodeOutage, public ::testing::WithParamInterface<Fault> {};

TEST_P(NodeFaults, daemons_report_a_failing_node_and_catch_up_once_it_answers_again) {
    write_files(8);
    node_->control(io_, "faults", GetParam().control);
    folder_.scan(folder_.alice());
    expect_the_outage_reported();
    // Until more requests have met the fault since it was reported: the daemons go on trying.
    const auto asked = node_->requests(io_).size();
    EXPECT_TRUE(wait_for([&] { return node_->requests(io_).size() > asked; }, std::chrono::seconds(60)));
    node_->control(io_, "reset");
    expect_recovery();
}

INSTANTIATE_TEST_SUITE_P(NodeOutage, NodeFaults,
                         ::testing::Values(Fault{"answers_500", R"({"count": 1000000, "status": 500})"},
                                           Fault{"drops_connections", R"({"count": 1000000, "drop": true})"}),
                         [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

}  // namespace
}  // namespace cedar::testing
