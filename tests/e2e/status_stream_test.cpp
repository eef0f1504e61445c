// The status stream of a real `cedar-folder run` beside a real cedar-grove node: a WebSocket
// client of the test, and `cedar-folder status` as a user runs it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "config/endpoints.h"
#include "config/global_config.h"
#include "daemon/child_process.h"
#include "net/websocket.h"
#include "process.h"
#include "support/loop.h"
#include "support/node_suite.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own configuration in temp_/config and an empty folder directory temp_/Cedar.
// The daemon and the command run as separate processes; io_ drives just the WebSocket calls made
// by the test itself.
class StatusStream : public cedar::testing::NodeSuite<> {
protected:
    StatusStream() {
        // Port 0 leaves the choice of the API port to the kernel, so api_endpoint() has to read
        // the address from the configuration directory.
        auto init = cedar({"init", "-l", "tcp:0", "-n", node_->node_dir().string()});
        EXPECT_EQ(init.status, 0) << init.out << init.err;
        fs::create_directories(temp_ / "Cedar");
    }

    std::vector<std::string> arguments(std::vector<std::string> rest) const {
        // ChildProcess takes the program as the first element, and --config stands before the
        // subcommand: {"status"} becomes program, --config, temp_/config, status.
        rest.insert(rest.begin(), {cedar_folder_program().string(), "--config", (temp_ / "config").string()});
        return rest;
    }
    ProcessResult cedar(std::vector<std::string> rest) {
        auto args = arguments(std::move(rest));
        // run_process() takes the program separately, so the path that arguments() put in front is
        // removed again.
        args.erase(args.begin());
        return run_process(cedar_folder_program(), args);
    }

    // A daemon that has started its services and made its first poll of the node.
    std::unique_ptr<ChildProcess> start_daemon() {
        auto daemon = std::make_unique<ChildProcess>(arguments({"run"}));
        // An empty line counts as the end of the output, so a daemon that exits early fails the
        // test instead of keeping this loop going.
        for (auto line = daemon->read_line(); !line.empty(); line = daemon->read_line()) {
            if (line.find(" Connected to 1 storage-servers") != std::string::npos) {
                return daemon;
            }
        }
        ADD_FAILURE() << "the daemon did not start";
        // ADD_FAILURE does not leave the test, and the callers dereference the result, so they get
        // the process even here.
        return daemon;
    }

    net::Endpoint api_endpoint() const {
        auto text = read_file_text(temp_ / "config" / "api_client_endpoint");
        // Just the first line is parsed. Without a newline find() gives npos and substr() keeps
        // the whole text.
        auto endpoint = config::parse_client_endpoint(text.substr(0, text.find('\n')));
        return net::Endpoint::tcp(endpoint.host, endpoint.port);
    }

    // The token is taken by value, so a literal passed by the caller lives on in the coroutine; ws
    // is a reference and must outlive it.
    asio::awaitable<void> open(net::WebSocket& ws, std::string token) {
        std::string target = "/v1/status";
        net::Headers headers{{"Authorization", "Bearer " + token}};
        co_await ws.connect(api_endpoint(), std::move(target), std::move(headers));
    }

    // The events of the next messages until one of `kind` arrives.
    json events_until(net::WebSocket& ws, const std::string& kind) {
        // The matching event is the last element of the result, which callers read with back().
        // Events after it in the same message are dropped.
        json seen = json::array();
        for (;;) {
            auto message = run(io_, ws.receive());
            if (!message) {
                ADD_FAILURE() << "the stream ended before " << kind << ": " << seen.dump();
                return seen;
            }
            auto parsed = json::parse(*message);
            for (const auto& event : parsed.at("events")) {
                seen.push_back(event);
                if (event.at("kind") == kind) {
                    return seen;
                }
            }
        }
    }

    TempDir temp_;
    asio::io_context io_;
};

TEST_F(StatusStream, a_client_follows_the_daemons_status_and_is_closed_when_it_speaks) {
    auto daemon = start_daemon();
    auto token = config::load_global_configuration(temp_ / "config")->api_token();

    net::WebSocket intruder(io_.get_executor());
    try {
        run(io_, open(intruder, "not-the-token"));
        ADD_FAILURE() << "a wrong token was let in";
    } catch (const net::WebSocketError& e) {
        EXPECT_EQ(e.http_status(), 401u) << e.what();
    }
    run(io_, intruder.stop());

    net::WebSocket ws(io_.get_executor());
    run(io_, open(ws, token));
    // The first message holds the full state. The node already counts as connected, because
    // start_daemon() waited for that line.
    auto full_state = json::parse(*run(io_, ws.receive())).at("events");
    ASSERT_FALSE(full_state.empty());
    EXPECT_EQ(full_state.back().at("kind"), "grove-connection-changed");
    EXPECT_EQ(full_state.back().at("happy"), true);

    // The folder is added after the full state was read, so its event has to come in a later, live
    // message.
    auto added = cedar({"add", "--name", "Cedar", (temp_ / "Cedar").string()});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    auto live = events_until(ws, "folder-added");
    EXPECT_EQ(live.back().at("folder"), "Cedar");

    ws.send("hello");
    // Messages already on their way are read off until the stream ends; after that the close code
    // of the daemon can be compared.
    for (auto message = run(io_, ws.receive()); message; message = run(io_, ws.receive())) {
    }
    EXPECT_EQ(ws.peer_close(), (net::WebSocketClose{4000, "Unexpected incoming message"}));
    run(io_, ws.stop());
    EXPECT_EQ(daemon->end(), 0);
}

TEST_F(StatusStream, the_status_command_prints_the_view_and_ends_with_the_daemon) {
    auto daemon = start_daemon();
    auto added = cedar({"add", "--name", "Cedar", (temp_ / "Cedar").string()});
    ASSERT_EQ(added.status, 0) << added.out << added.err;

    ChildProcess status(arguments({"status"}));
    std::vector<std::string> lines;
    for (auto line = status.read_line(); !line.empty(); line = status.read_line()) {
        lines.push_back(line);
        // The command keeps running after this line, so reading on would block.
        if (line.starts_with("Grove is ")) {
            break;
        }
    }
    ASSERT_FALSE(lines.empty());
    // The new folder has no changes yet: its recent changes are the heading alone.
    EXPECT_EQ(lines.front(), "  recent:");
    EXPECT_EQ(lines.back(), "Grove is happy: connected to 1 servers (want 1)");

    // The daemon ends first. That ends the command too, so wait() needs no signal.
    EXPECT_EQ(daemon->end(), 0);
    EXPECT_EQ(status.wait(), 0);
}

}  // namespace
}  // namespace cedar::testing
