// `cedar-folder run`: the daemon.
#include "cli/subcommands.h"

namespace cedar::cli {

namespace {

struct RunOptions : SubcommandOptions {};

asio::awaitable<void> run_daemon(RunOptions& options) {
    options.parent().config();
    throw std::runtime_error("The daemon is not part of this build of cedar-folder yet");
    co_return;
}

}  // namespace

SubcommandSpec run_subcommand() {
    return {
        "run",
        "Run the Cedar Folders daemon process.",
        "",
        "Run the Cedar Folders daemon process.",
        {},
        std::nullopt,
        makes<RunOptions>(),
        runs(&run_daemon),
    };
}

}  // namespace cedar::cli
