// `cedar-folder status`: the recent changes of every folder, then a live view of the daemon's
// status stream, printed whole after every message until the daemon ends the stream.
#include "async/clock.h"
#include "cli/daemon_link.h"
#include "cli/status_view.h"
#include "cli/subcommands.h"
#include "cli/version_commands.h"
#include "config/global_config.h"
#include "daemon/api/status_stream.h"
#include "net/websocket.h"

#include <exception>
#include <optional>
#include <ostream>
#include <string>

namespace cedar::cli {

namespace {

struct StatusOptions : SubcommandOptions {};

constexpr int recent_changes_shown = 3;

}  // namespace

std::string conflicts_text(const std::string& folder, const nlohmann::ordered_json& conflicts) {
    if (!conflicts.is_object() || conflicts.empty()) return {};
    std::string out = "  conflicts:\n";
    for (const auto& [relpath, names] : conflicts.items()) {
        std::string with;
        for (const auto& name : names) {
            if (!with.empty()) with += ", ";
            with += name.is_string() ? name.get<std::string>() : name.dump();
        }
        out += "    " + relpath + ": conflicts with " + with + "\n";
        out += "      resolve with: " + resolve_command_hint(folder, relpath) + "  (or --keep theirs, --keep both)\n";
    }
    return out;
}

namespace {

// The stream follows the daemon's API endpoint (a "tcp:" one is the URL "ws://{host}:{port}"),
// so a UNIX-socket endpoint works too.
asio::awaitable<void> follow_status_stream(StatusOptions& options, net::Endpoint endpoint, async::Clock& clock) {
    net::WebSocketOptions ws_options;
    // The daemon's first message is its whole picture; take anything it is willing to queue.
    ws_options.max_message_size = daemon::status_stream_max_queued_bytes;
    ws_options.max_queued_bytes = 2 * daemon::status_stream_max_queued_bytes;
    ws_options.agent_name = "cedar-folder";
    net::WebSocket ws(co_await asio::this_coro::executor, std::move(ws_options));

    std::exception_ptr failure;
    try {
        std::string target = "/v1/status";
        net::Headers headers{{"Authorization", "Bearer " + options.parent().config().api_token()}};
        co_await ws.connect(std::move(endpoint), std::move(target), std::move(headers));
        StatusView view;
        while (auto message = co_await ws.receive()) {
            view.apply_message(nlohmann::json::parse(*message));
            options.out() << view.render(clock.now()) << std::flush;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await ws.stop();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> run_status(StatusOptions& options) {
    auto& clock = async::real_clock();
    auto client = daemon_client(options.parent(), co_await asio::this_coro::executor);
    auto folders = co_await client.list_folders(false);
    for (const auto& [name, folder] : folders.items()) {
        options.out() << "  recent:\n";
        std::optional<long long> limit = recent_changes_shown;
        auto changes = co_await client.recent_changes(name, limit);
        options.out() << recent_changes_text(changes, clock.now()) << std::flush;
        auto conflicts = co_await client.list_conflicts(name);
        options.out() << conflicts_text(name, conflicts) << std::flush;
    }
    net::Endpoint endpoint = client.http_client().endpoint();
    co_await follow_status_stream(options, std::move(endpoint), clock);
}

}  // namespace

SubcommandSpec status_subcommand() {
    return {
        "status",
        "Show the current status of a folder.",
        "",
        "Show status of cedar-folders",
        {},
        std::nullopt,
        makes<StatusOptions>(),
        runs(&run_status),
    };
}

}  // namespace cedar::cli
