// Two `cedar-folder run` daemons sharing one folder through one real cedar-grove node, driven
// only through their HTTP API and the command line: alice made the folder with `add`, bob's
// device was added as a participant through alice's API. Scans and polls are asked for through
// the API rather than waited for.
//
// The crash cases kill alice's daemon with SIGKILL at chosen points of an upload (the node's
// test controls hold the upload there) and check that after a restart the file reaches bob
// once, and that every state database is intact.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "grid/capability.h"
#include "net/http.h"
#include "process.h"
#include "support/loop.h"
#include "support/node_suite.h"
#include "two_daemons.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class TwoDaemons : public cedar::testing::NodeSuite<> {
protected:
    TwoDaemons() : folder_(*node_, temp_.path(), io_) {}

    void SetUp() override {
        node_->control(io_, "reset");
        folder_.set_up();
        alice_personal_ = folder_.alice_personal();
        alice_stash_ = folder_.alice_stash();
    }

    void TearDown() override { folder_.stop_daemons(); }

    Json call(DaemonProcess& daemon, const std::function<asio::awaitable<Json>(cli::CedarFolderClient&)>& work) {
        return folder_.call(daemon, work);
    }
    void scan(DaemonProcess& daemon) { folder_.scan(daemon); }
    void poll(DaemonProcess& daemon) { folder_.poll(daemon); }
    Json conflicts(DaemonProcess& daemon) { return folder_.conflicts(daemon); }
    bool poll_until(std::vector<DaemonProcess*> daemons, const std::function<bool()>& done) {
        return folder_.poll_until(std::move(daemons), done);
    }

    fs::path alice_dir() const { return folder_.alice_dir(); }
    fs::path bob_dir() const { return folder_.bob_dir(); }

    TempDir temp_;
    asio::io_context io_;
    TwoDaemonFolder folder_;
    DaemonProcess& alice_ = folder_.alice();
    DaemonProcess& bob_ = folder_.bob();
    std::optional<grid::Capability> alice_personal_;
    fs::path alice_stash_;
};

TEST_F(TwoDaemons, changes_deletions_and_answers_travel_between_the_daemons) {
    write_version(alice_dir() / "docs" / "plan.txt", "from alice");
    scan(alice_);
    ASSERT_TRUE(poll_until({&bob_}, [&] { return content_of(bob_dir() / "docs" / "plan.txt") == "from alice"; }))
        << bob_.log();

    write_version(bob_dir() / "docs" / "plan.txt", "bob's answer");
    scan(bob_);
    ASSERT_TRUE(poll_until({&alice_}, [&] { return content_of(alice_dir() / "docs" / "plan.txt") == "bob's answer"; }))
        << alice_.log();

    fs::remove(alice_dir() / "docs" / "plan.txt");
    scan(alice_);
    ASSERT_TRUE(poll_until({&bob_}, [&] { return !fs::exists(bob_dir() / "docs" / "plan.txt"); })) << bob_.log();
    EXPECT_EQ(conflicts(alice_), Json::object());
    EXPECT_EQ(conflicts(bob_), Json::object());
}

TEST_F(TwoDaemons, edits_made_on_both_sides_at_once_show_as_a_conflict_on_both) {
    write_version(alice_dir() / "notes.txt", "first");
    scan(alice_);
    ASSERT_TRUE(poll_until({&bob_}, [&] { return content_of(bob_dir() / "notes.txt") == "first"; })) << bob_.log();

    write_version(alice_dir() / "notes.txt", "alice's edit");
    write_version(bob_dir() / "notes.txt", "bob's edit");
    scan(alice_);
    scan(bob_);
    ASSERT_TRUE(poll_until({&alice_, &bob_}, [&] {
        return conflicts(alice_) == Json{{"notes.txt", {"bob"}}} && conflicts(bob_) == Json{{"notes.txt", {"alice"}}};
    })) << "alice: " << conflicts(alice_).dump() << "\nbob: " << conflicts(bob_).dump();
    // Each side keeps its own edit in place.
    EXPECT_EQ(content_of(alice_dir() / "notes.txt"), "alice's edit");
    EXPECT_EQ(content_of(bob_dir() / "notes.txt"), "bob's edit");
}

// Where alice's daemon is killed, and how the node holds the upload there until it is.
struct CrashPoint {
    std::string name;
    // Sets the node's controls before the scan.
    std::function<void(GroveProcess&, asio::io_context&, const grid::Capability& personal)> hold;
    // True once the upload has reached the point where the daemon is to die.
    std::function<bool(const nlohmann::json& requests, const grid::Capability& personal)> reached;
};

// Test names and failure messages show the point by its name.
void PrintTo(const CrashPoint& point, std::ostream* out) { *out << point.name; }

bool saw_request(const nlohmann::json& requests, const std::string& method, const std::string& path_prefix) {
    for (const auto& request : requests) {
        if (request.value("method", "") == method && request.value("target", "").starts_with(path_prefix)) {
            return true;
        }
    }
    return false;
}

// An upload of content: alone (PUT /uri) or with others (POST /uri?t=upload-many).
bool saw_upload(const nlohmann::json& requests) {
    return saw_request(requests, "PUT", "/uri") || saw_request(requests, "POST", "/uri?t=upload-many");
}

std::string personal_path(const grid::Capability& personal) {
    return "/uri/" + net::percent_encode(personal.danger_real_capability_string());
}

class TwoDaemonsCrash : public TwoDaemons, public ::testing::WithParamInterface<CrashPoint> {};

TEST_P(TwoDaemonsCrash, a_killed_daemon_delivers_its_file_once_after_a_restart) {
    const auto& point = GetParam();
    node_->control(io_, "reset");  // forgets the requests of the set-up
    point.hold(*node_, io_, *alice_personal_);
    write_version(alice_dir() / "report.txt", "survives " + point.name);
    scan(alice_);  // answers once the local snapshot is stored
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!point.reached(node_->requests(io_), *alice_personal_)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << node_->requests(io_).dump() << alice_.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    alice_.kill();
    node_->control(io_, "reset");

    alice_.start();
    ASSERT_TRUE(poll_until({&bob_}, [&] { return content_of(bob_dir() / "report.txt") == "survives " + point.name; }))
        << alice_.log() << bob_.log();
    poll(bob_);
    EXPECT_EQ(tree(bob_dir()), std::vector<std::string>{"report.txt"});
    EXPECT_EQ(conflicts(bob_), Json::object());
    auto changes = call(bob_, [](cli::CedarFolderClient& c) { return c.recent_changes(folder_name); });
    ASSERT_EQ(changes.size(), 1u) << changes.dump();
    EXPECT_EQ(changes[0]["relpath"], "report.txt");

    // Once the upload is linked, nothing of it stays in alice's stash.
    auto stash_deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::is_empty(alice_stash_) && std::chrono::steady_clock::now() < stash_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(fs::is_empty(alice_stash_)) << tree(alice_stash_).size();

    EXPECT_EQ(alice_.stop(), 0);
    EXPECT_EQ(bob_.stop(), 0);
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
        if (entry.path().extension() == ".sqlite") {
            auto check = run_process("/usr/bin/sqlite3", {entry.path().string(), "PRAGMA integrity_check;"});
            EXPECT_EQ(check.out, "ok\n") << entry.path() << check.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    UploadSteps, TwoDaemonsCrash,
    ::testing::Values(
        // Every write to the node fails (a single upload is a PUT, batched ones are POSTs): the
        // snapshot is stored locally and nothing more.
        CrashPoint{"after_the_snapshot_is_stored",
                   [](GroveProcess& node, asio::io_context& io, const grid::Capability&) {
                       for (const auto* method : {"PUT", "POST"}) {
                           node.control(io, "faults",
                                        fmt::format(R"({{"count": 1000000, "method": "{}", "path_prefix": "/uri"}})", method));
                       }
                   },
                   [](const nlohmann::json& requests, const grid::Capability&) { return saw_upload(requests); }},
        // Every request takes seconds: the daemon dies while its content is on the way.
        CrashPoint{"mid_upload",
                   [](GroveProcess& node, asio::io_context& io, const grid::Capability&) {
                       node.control(io, "latency", R"({"seconds": 5})");
                   },
                   [](const nlohmann::json& requests, const grid::Capability&) { return saw_upload(requests); }},
        // Content and snapshot are on the node; linking them into the personal directory fails,
        // as a plain link (PUT) or a group of links (POST ?t=link-many).
        CrashPoint{"after_upload_before_linking",
                   [](GroveProcess& node, asio::io_context& io, const grid::Capability& personal) {
                       for (const auto* method : {"PUT", "POST"}) {
                           node.control(io, "faults",
                                        fmt::format(R"({{"count": 1000000, "method": "{}", "path_prefix": "{}"}})",
                                                    method, personal_path(personal)));
                       }
                   },
                   [](const nlohmann::json& requests, const grid::Capability& personal) {
                       return saw_request(requests, "PUT", personal_path(personal)) ||
                              saw_request(requests, "POST", personal_path(personal));
                   }}),
    [](const ::testing::TestParamInfo<CrashPoint>& info) { return info.param.name; });

}  // namespace
}  // namespace cedar::testing
