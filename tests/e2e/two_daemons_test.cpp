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

#include <sys/time.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "config/folder_config.h"
#include "config/global_config.h"
#include "daemon_process.h"
#include "grid/capability.h"
#include "grid/grove_client.h"
#include "net/http.h"
#include "process.h"
#include "snapshot/author.h"
#include "support/grove_process.h"
#include "support/loop.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string folder_name = "shared";

// Writes `content` with a modification time of its own, so that a scan sees a change even
// within the same second as the file's previous version.
void write_version(const fs::path& path, const std::string& content) {
    static std::int64_t mtime = 1'700'000'000;
    fs::create_directories(path.parent_path());
    write_file_text(path, content);
    mtime += 10;
    struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(path.c_str(), times);
}

std::optional<std::string> content_of(const fs::path& path) {
    if (!fs::is_regular_file(path)) {
        return std::nullopt;
    }
    return read_file_text(path);
}

// The names below `dir`, relative to it, in order.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            names.push_back(fs::relative(entry.path(), dir).string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

class TwoDaemons : public ::testing::Test {
protected:
    static void SetUpTestSuite() { node_ = new GroveProcess(); }
    static void TearDownTestSuite() {
        delete node_;
        node_ = nullptr;
    }

    TwoDaemons() : alice_(temp_ / "alice-config"), bob_(temp_ / "bob-config") {}

    void SetUp() override {
        node_->control(io_, "reset");
        for (const auto* name : {"alice", "bob"}) {
            fs::create_directories(temp_ / name);
            auto init = cedar(temp_ / (std::string(name) + "-config"),
                              {"init", "-l", "tcp:0", "-n", node_->node_dir().string()});
            ASSERT_EQ(init.status, 0) << init.out << init.err;
        }
        alice_.start();
        auto added = cedar(alice_.config_dir(), {"add", "-n", folder_name, "-A", "alice", "--disable-scanning",
                                                 (temp_ / "alice").string()});
        ASSERT_EQ(added.status, 0) << added.out << added.err;

        auto secrets = call(alice_, [](daemon::CedarFolderClient& c) { return c.list_folders(true); });
        auto collective = grid::Capability::from_string(secrets[folder_name]["collective_dircap"].get<std::string>());
        alice_personal_ = grid::Capability::from_string(secrets[folder_name]["upload_dircap"].get<std::string>());
        alice_stash_ = secrets[folder_name]["stash_path"].get<std::string>();

        // Bob's device: its own personal directory, as folder creation lays one out, and a
        // folder configuration that reads the collective; alice then adds it as a participant.
        auto grove = grid::create_grove_client(io_.get_executor(), node_->url());
        auto listing = run(io_, grove->list_directory(collective));
        auto bob_personal = run(io_, grove->create_mutable_directory());
        const std::string metadata_name = "@metadata";
        run(io_, grove->add_entry_to_mutable_directory(bob_personal, metadata_name, listing.at(metadata_name).first,
                                                       grid::Replace::no));
        {
            auto config = config::load_global_configuration(bob_.config_dir());
            config->create_cedar_folder(config::FolderSettings{folder_name, temp_ / "bob",
                                                               snapshot::create_local_author("bob"),
                                                               collective.to_readonly(), bob_personal, 60,
                                                               std::nullopt});
        }
        auto personal_text = bob_personal.to_readonly().danger_real_capability_string();
        call(alice_, [&](daemon::CedarFolderClient& c) {
            return c.add_participant(folder_name, "bob", personal_text);
        });
        bob_.start();
    }

    void TearDown() override {
        for (auto* daemon : {&alice_, &bob_}) {
            if (daemon->running()) {
                EXPECT_EQ(daemon->stop(), 0) << daemon->log();
            }
        }
    }

    static ProcessResult cedar(const fs::path& config_dir, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--config", config_dir.string()});
        return run_process(cedar_folder_program(), arguments);
    }

    // Runs one API call against `daemon` on the test's loop.
    Json call(DaemonProcess& daemon, const std::function<asio::awaitable<Json>(daemon::CedarFolderClient&)>& work) {
        auto client = daemon.client(io_);
        return run(io_, work(client));
    }
    void scan(DaemonProcess& daemon) {
        call(daemon, [](daemon::CedarFolderClient& c) { return c.scan_folder_local(folder_name); });
    }
    void poll(DaemonProcess& daemon) {
        call(daemon, [](daemon::CedarFolderClient& c) { return c.poll_folder_remote(folder_name); });
    }
    Json conflicts(DaemonProcess& daemon) {
        return call(daemon, [](daemon::CedarFolderClient& c) { return c.list_conflicts(folder_name); });
    }

    // Polls the given daemons until `done` holds; false after two minutes (uploads run after the
    // scan's answer, so one poll may come too early).
    bool poll_until(std::vector<DaemonProcess*> daemons, const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto* daemon : daemons) {
                poll(*daemon);
            }
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    fs::path alice_dir() const { return temp_ / "alice"; }
    fs::path bob_dir() const { return temp_ / "bob"; }

    static GroveProcess* node_;
    TempDir temp_;
    asio::io_context io_;
    DaemonProcess alice_;
    DaemonProcess bob_;
    std::optional<grid::Capability> alice_personal_;
    fs::path alice_stash_;
};

GroveProcess* TwoDaemons::node_ = nullptr;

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
    auto changes = call(bob_, [](daemon::CedarFolderClient& c) { return c.recent_changes(folder_name); });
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
        // Every write to the node fails: the snapshot is stored locally and nothing more.
        CrashPoint{"after_the_snapshot_is_stored",
                   [](GroveProcess& node, asio::io_context& io, const grid::Capability&) {
                       node.control(io, "faults", R"({"count": 1000000, "method": "PUT", "path_prefix": "/uri"})");
                   },
                   [](const nlohmann::json& requests, const grid::Capability&) {
                       return saw_request(requests, "PUT", "/uri");
                   }},
        // Every request takes seconds: the daemon dies while its content is on the way.
        CrashPoint{"mid_upload",
                   [](GroveProcess& node, asio::io_context& io, const grid::Capability&) {
                       node.control(io, "latency", R"({"seconds": 5})");
                   },
                   [](const nlohmann::json& requests, const grid::Capability&) {
                       return saw_request(requests, "PUT", "/uri");
                   }},
        // Content and snapshot are on the node; linking them into the personal directory fails.
        CrashPoint{"after_upload_before_linking",
                   [](GroveProcess& node, asio::io_context& io, const grid::Capability& personal) {
                       node.control(io, "faults",
                                    fmt::format(R"({{"count": 1000000, "method": "PUT", "path_prefix": "{}"}})",
                                                personal_path(personal)));
                   },
                   [](const nlohmann::json& requests, const grid::Capability& personal) {
                       return saw_request(requests, "PUT", personal_path(personal));
                   }}),
    [](const ::testing::TestParamInfo<CrashPoint>& info) { return info.param.name; });

}  // namespace
}  // namespace cedar::testing
