// `cedar-folder status`: the recent changes of every folder, then a live view of the daemon's
// status stream.
#include "cli/daemon_link.h"
#include "cli/subcommands.h"

namespace cedar::cli {

namespace {

struct StatusOptions : SubcommandOptions {};

asio::awaitable<void> run_status(StatusOptions& options) {
    co_await reach_daemon(options.parent());
    daemon_api_unavailable("report its status");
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
