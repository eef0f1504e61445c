// The daemon's root service against a real cedar-grove node and real configuration databases:
// its tree, the client endpoint it publishes, and creating and leaving folders.
#include "daemon/cedar_folder_service.h"

#include "async/lifecycle.h"
#include "config/endpoints.h"
#include "config/errors.h"
#include "config/folder_config.h"
#include "daemon/api/api_listener.h"
#include "net/http_client.h"
#include "status/status_client.h"
#include "support/loop.h"
#include "support/node_suite.h"

#include "../config/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

namespace cedar::daemon {
namespace {

using cedar::testing::GroveProcess;
using cedar::testing::run;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ApiListenEndpoint, a_tcp_port_alone_listens_on_the_loopback_only) {
    struct Case {
        std::string server;
        net::Endpoint expected;
    };
    const std::vector<Case> cases = {
        {"tcp:0", net::Endpoint::tcp("127.0.0.1", 0)},
        {"tcp:4321:interface=", net::Endpoint::tcp("127.0.0.1", 4321)},
        {"tcp:4321:interface=0.0.0.0", net::Endpoint::tcp("0.0.0.0", 4321)},
        {"tcp:4321:interface=\\:\\:1", net::Endpoint::tcp("::1", 4321)},
        {"unix:/run/api.sock", net::Endpoint::unix_socket("/run/api.sock")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api_listen_endpoint(c.server), c.expected) << c.server;
    }
}

// A status client that keeps the kinds of the events it is sent, in order.
struct EventKinds final : status::IStatusClient {
    // One message can carry several events. A message without the expected keys throws and is not
    // skipped, so it cannot go unnoticed.
    void send_text(std::string message) override {
        auto parsed = nlohmann::json::parse(message);
        for (const auto& event : parsed.at("events")) {
            kinds.push_back(event.at("kind").get<std::string>());
        }
    }
    std::vector<std::string> kinds;
};

class CedarFolderServiceTest : public cedar::testing::NodeSuite<> {
protected:
    void SetUp() override {
        node_->control(io_, "reset");
        // Port 0 leaves the choice to the system, so tests do not depend on a certain port being
        // free.
        config_ = config::create_global_configuration(dir_ / "config", "tcp:0", node_->node_dir(), std::nullopt,
                                                      std::nullopt, clock_);
        std::filesystem::create_directories(dir_ / "a");
        std::filesystem::create_directories(dir_ / "b");
    }
    // The root is stopped while the loop and the configuration it uses still exist. Tests that
    // have already stopped it, or never made one, are passed over.
    void TearDown() override {
        if (root_ && root_->running()) run(io_, root_->stop());
    }

    // Calling this again puts a new root on the same configuration, which is how a restart of the
    // daemon is played. The reference returned is good until the next call.
    CedarFolderService& make_root() {
        root_ = std::make_unique<CedarFolderService>(io_.get_executor(), clock_, *config_, log_);
        return *root_;
    }

    // Drives the loop until the condition holds. A timeout ends only this function, marks the test
    // as failed and lets the test body carry on.
    void until(const std::function<bool()>& done) {
        // Uses real time, since the fixture's own clock moves only when a test advances it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // A context that ran out of work stays stopped and would run nothing more without this.
        io_.restart();
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
            // The wait is short so that the condition and the deadline are looked at again even
            // when no event arrives.
            io_.run_one_for(std::chrono::milliseconds(50));
        }
    }

    // The folder's directory is named after it and must exist; SetUp makes only a and b.
    void create(const std::string& name, std::optional<std::int64_t> scan_interval = 60) {
        run(io_, root_->create_folder(name, "alice", dir_ / name, 60, scan_interval));
    }

    // The APIError that `work` fails with.
    config::APIError api_error(asio::awaitable<void> work) {
        // Only an APIError is caught. Any other exception goes on to the test, and work that
        // succeeds is recorded as a failure, with code 0 returned so that the caller's checks can
        // still run.
        try {
            run(io_, std::move(work));
        } catch (const config::APIError& error) {
            return error;
        }
        ADD_FAILURE() << "no APIError";
        return config::APIError(0, "none");
    }

    // Counts the requests other than GET, so an unchanged number shows that an operation wrote
    // nothing to the grid.
    std::size_t grid_writes() {
        std::size_t count = 0;
        for (const auto& request : node_->requests(io_)) count += request["method"] != "GET";
        return count;
    }

    std::string endpoint_file() const { return file_text(dir_ / "config" / "api_client_endpoint"); }

    // The order of the members matters. They are destroyed from last to first, so the root goes
    // before the configuration, log, clock and loop it was given, and the directory is removed at
    // the end.
    testing::TempDir dir_;
    asio::io_context io_;
    async::ManualClock clock_{io_, 1'700'000'000.0};
    std::ostringstream log_text_;
    log::PlainLog log_{log_text_, clock_};
    std::unique_ptr<config::GlobalConfigDatabase> config_;
    std::unique_ptr<CedarFolderService> root_;
};

TEST_F(CedarFolderServiceTest, runs_its_folders_publishes_the_bound_endpoint_and_stops_at_shutdown) {
    make_root();
    run(io_, root_->start());
    create("a");
    create("b");
    run(io_, root_->stop());
    EXPECT_EQ(endpoint_file(), "not running\n");

    // A daemon start on that configuration.
    auto& root = make_root();
    async::Lifecycle lifecycle(io_);
    // run() does not return before the shutdown, so it is started beside the test, which then
    // drives the loop itself.
    auto running = testing::start(io_, root.run(lifecycle));
    until([&] { return log_text_.str().find("Connected to 1 storage-servers") != std::string::npos; });
    EXPECT_NE(log_text_.str().find("Completed initial Cedar Folder setup"), std::string::npos);
    EXPECT_EQ(log_text_.str().find("NOTE:"), std::string::npos) << log_text_.str();

    ASSERT_EQ(root.folder_services().size(), 2u);
    EXPECT_EQ(root.get_folder_service("a")->folder_name(), "a");
    EXPECT_TRUE(root.get_folder_service("b")->running());
    EXPECT_THROW(root.get_folder_service("c"), config::NoSuchCedarFolder);

    // The file names the port actually bound, and the API answers there.
    auto endpoint = config::parse_client_endpoint(config_->api_client_endpoint().value());
    // The configuration holds the endpoint without the line end that the file adds.
    EXPECT_EQ(endpoint_file(), *config_->api_client_endpoint() + "\n");
    EXPECT_EQ(endpoint.host, "127.0.0.1");
    EXPECT_NE(endpoint.port, 0);
    net::HttpClient client(io_.get_executor(), net::Endpoint::tcp(endpoint.host, endpoint.port));
    // Without the token the API answers 401 and nothing else.
    EXPECT_EQ(run(io_, client.request({"GET", "/v1/nothing-here", {}, {}})).status, 401u);

    EXPECT_FALSE(running.done());
    // Asking comes first, then the shutdown is carried out, and only then is run() waited for,
    // since it ends as a result of the shutdown.
    lifecycle.request_shutdown();
    run(io_, lifecycle.shut_down());
    run(io_, running.wait());
    EXPECT_FALSE(root.running());
    // Stopping does not remove a folder from the root: its service can still be looked up, unlike
    // after leaving.
    EXPECT_FALSE(root.get_folder_service("a")->running());
    EXPECT_EQ(endpoint_file(), "not running\n");
}

TEST_F(CedarFolderServiceTest, too_few_storage_servers_are_noted_and_their_return_logged) {
    // Set before the root starts, so that its first look at the node already finds no servers.
    node_->control(io_, "servers", R"({"connected": 0})");
    auto& root = make_root();
    async::Lifecycle lifecycle(io_);
    auto running = testing::start(io_, root.run(lifecycle));
    until([&] { return log_text_.str().find("Connected to 0 storage-servers") != std::string::npos; });
    EXPECT_NE(log_text_.str().find("NOTE: not currently connected to enough storage-servers"), std::string::npos);
    EXPECT_FALSE(root.grove_client().mutables_allowed());

    node_->control(io_, "servers", R"({"connected": 1})");
    // Polling follows the manual clock, so the returned server is noticed only once time has moved
    // on by one interval. The node has to be changed before that.
    clock_.advance(ConnectedGroveService::poll_interval);
    until([&] { return log_text_.str().find("service restored") != std::string::npos; });
    // Compares only the end of the log, because what comes before the message on its line is not
    // the concern here.
    EXPECT_TRUE(log_text_.str().ends_with(" service restored; now connected to enough storage-servers\n"));
    EXPECT_TRUE(root.grove_client().mutables_allowed());

    lifecycle.request_shutdown();
    run(io_, lifecycle.shut_down());
    run(io_, running.wait());
}

TEST_F(CedarFolderServiceTest, a_port_in_use_ends_the_run_and_says_not_running) {
    // Stays open for the whole test and so keeps its port taken; the system picks a free one,
    // which is then written into the configuration.
    asio::ip::tcp::acceptor taken(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    config_->set_api_endpoint(fmt::format("tcp:{}", taken.local_endpoint().port()));
    auto& root = make_root();
    async::Lifecycle lifecycle(io_);
    EXPECT_THROW(run(io_, root.run(lifecycle)), boost::system::system_error);
    EXPECT_EQ(endpoint_file(), "not running\n");
    // The run has failed, but the lifecycle has not been shut down, so that is still done here
    // before the root is checked.
    lifecycle.request_shutdown();
    run(io_, lifecycle.shut_down());
    EXPECT_FALSE(root.running());
}

TEST_F(CedarFolderServiceTest, a_created_folder_is_laid_out_on_the_grid_runs_and_leaves_with_its_state) {
    make_root();
    run(io_, root_->start());
    // Connected before the folder is created, since the event to look for is sent during the
    // creation.
    auto events = std::make_shared<EventKinds>();
    root_->status_service().client_connected(events);
    create("a", std::nullopt);
    EXPECT_NE(std::find(events->kinds.begin(), events->kinds.end(), "folder-added"), events->kinds.end());

    // Kept for the whole test, because running() is asked of the service once more after the root
    // no longer lists it.
    auto folder = root_->get_folder_service("a");
    EXPECT_TRUE(folder->running());
    auto& folder_config = folder->config();
    EXPECT_TRUE(folder_config.is_admin());
    EXPECT_EQ(folder_config.scan_interval(), std::nullopt);
    auto& grove = root_->grove_client();
    auto collective = run(io_, grove.list_directory(folder_config.collective_dircap()));
    auto personal = run(io_, grove.list_directory(*folder_config.upload_dircap()));
    ASSERT_EQ(collective.size(), 2u);
    ASSERT_EQ(personal.size(), 1u);
    // The collective names its participant by a read-only capability, while the folder's own
    // configuration keeps the writable one.
    EXPECT_EQ(collective.at("alice").first, folder_config.upload_dircap()->to_readonly());
    // Both directories link to the same metadata file, so reading it through one of them is
    // enough.
    EXPECT_EQ(collective.at("@metadata").first, personal.at("@metadata").first);
    EXPECT_EQ(run(io_, grove.download_file(personal.at("@metadata").first)), R"({"version": 1})");

    // Worked out before leaving, while the folder's configuration is still there to give the path.
    auto state_dir = folder_config.stash_path().parent_path();
    // The folder is an admin's, so leaving it without the flag is refused, and the refusal must
    // come before anything is stopped or removed.
    EXPECT_EQ(api_error(root_->leave_folder("a", false)).code(), 409);
    EXPECT_TRUE(folder->running());
    EXPECT_TRUE(std::filesystem::exists(state_dir));

    run(io_, root_->leave_folder("a", true));
    EXPECT_EQ(events->kinds.back(), "folder-left");
    EXPECT_FALSE(folder->running());
    EXPECT_THROW(root_->get_folder_service("a"), config::NoSuchCedarFolder);
    EXPECT_TRUE(config_->list_cedar_folders().empty());
    EXPECT_FALSE(std::filesystem::exists(state_dir));
}

TEST_F(CedarFolderServiceTest, state_that_cannot_be_removed_is_detailed_and_the_folder_is_gone_all_the_same) {
    make_root();
    run(io_, root_->start());
    create("a");
    auto stash = root_->get_folder_service("a")->config().stash_path();
    // With the stash already gone, its removal during the leave fails, which provokes the problem
    // to be reported.
    std::filesystem::remove_all(stash);

    auto error = api_error(root_->leave_folder("a", true));
    EXPECT_EQ(error.code(), 500);
    EXPECT_EQ(error.reason(), "Problems while removing state directories:");
    // Keyed by path. The single entry shows that only the stash caused trouble and that the rest
    // of the state was removed.
    const auto& details = error.extra_fields().at("details");
    ASSERT_EQ(details.size(), 1u) << details.dump();
    EXPECT_NE(details.at(stash.string()).get<std::string>().find("No such file or directory"), std::string::npos);
    EXPECT_TRUE(config_->list_cedar_folders().empty());
    EXPECT_TRUE(root_->folder_services().empty());
}

TEST_F(CedarFolderServiceTest, refusals_of_create_and_leave) {
    make_root();
    run(io_, root_->start());
    create("a");
    // Taken after folder a was created, as its own writes to the grid would otherwise be counted
    // against the refusals.
    const auto writes_before = grid_writes();
    struct Case {
        std::string what;
        std::function<asio::awaitable<void>()> work;
        int code;
        std::string reason;
    };
    // Each entry holds a function and not a started operation, so the calls are made one at a time
    // in the loop below and the write count can be checked after each.
    const std::vector<Case> cases = {
        {"duplicate", [&] { return root_->create_folder("a", "bob", dir_ / "b", 60, 60); }, 409,
         "Already have a cedar-folder named 'a'"},
        {"scan 0", [&] { return root_->create_folder("b", "bob", dir_ / "b", 60, 0); }, 400,
         "scan_interval must be positive integer or null"},
        {"scan -1", [&] { return root_->create_folder("b", "bob", dir_ / "b", 60, -1); }, 400,
         "scan_interval must be positive integer or null"},
        {"leave unknown", [&] { return root_->leave_folder("zz", true); }, 404, "No such cedar-folder 'zz'"},
        {"leave admin", [&] { return root_->leave_folder("a", false); }, 409,
         "cedar folder 'a' holds a write capability, not deleting."},
    };
    for (const auto& c : cases) {
        auto error = api_error(c.work());
        EXPECT_EQ(error.code(), c.code) << c.what;
        EXPECT_EQ(error.reason(), c.reason) << c.what;
        EXPECT_EQ(grid_writes(), writes_before) << c.what;
    }
    // The configuration's own refusal comes after the grid writes and leaves no folder behind.
    EXPECT_EQ(api_error(root_->create_folder("b", "bob", dir_ / "missing", 60, 60)).code(), 400);
    // The running services and the stored configuration are checked separately, as a half-created
    // folder could remain in just one of them.
    EXPECT_EQ(root_->folder_services().size(), 1u);
    EXPECT_EQ(config_->list_cedar_folders(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace cedar::daemon
