// `cedar-folder run`: the daemon.
//
// The daemon stops in order at the end of its standard input (the parent that started it went
// away, or the input was empty to begin with), on SIGINT and on SIGTERM. With --ignore-stdin
// only the signals stop it: a service manager gives it /dev/null as its input, whose end
// comes at once. Its log goes to
// standard output as plain lines. A PID file in the configuration directory keeps a second
// daemon from running on the same configuration; it is removed when the daemon ends normally.
#include "async/clock.h"
#include "async/lifecycle.h"
#include "cli/pid_file.h"
#include "cli/subcommands.h"
#include "config/global_config.h"
#include "daemon/cedar_folder_service.h"
#include "log/plain_log.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <exception>

namespace cedar::cli {

namespace {

struct RunOptions : SubcommandOptions {
    bool ignore_stdin = false;

    void post_options() override { ignore_stdin = raw().has("ignore-stdin"); }
};

// The daemon's own work while it holds the PID file: the root service, from its start until
// every service has stopped at shutdown, so that the PID file goes only after the last one.
asio::awaitable<void> serve(async::Lifecycle& lifecycle, async::Clock& clock, config::GlobalConfigDatabase& config,
                            log::PlainLog& log) {
    auto ex = co_await asio::this_coro::executor;
    daemon::CedarFolderService root(ex, clock, config, log);
    std::exception_ptr failure;
    try {
        co_await root.run(lifecycle);
    } catch (...) {
        failure = std::current_exception();
        lifecycle.request_shutdown();
    }
    co_await lifecycle.finished().wait();
    // The before-shutdown step has stopped the tree, unless `run` failed before it registered
    // that step.
    co_await root.stop();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> run_daemon(RunOptions& options) {
    auto ex = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    async::Lifecycle lifecycle(io);
    if (!options.ignore_stdin) {
        lifecycle.watch_stdin();
    }
    lifecycle.watch_signals();
    async::RealClock clock(ex);
    log::PlainLog log(options.out(), clock);

    std::exception_ptr failure;
    try {
        auto& config = options.parent().config();
        co_await check_pid_process(options.parent().config_path() / "running.process", clock, log,
                                           [&] { return serve(lifecycle, clock, config, log); });
    } catch (...) {
        failure = std::current_exception();
    }
    // The Lifecycle's own coroutines (its watch of standard input) end before it goes away,
    // also when the daemon could not start.
    lifecycle.request_shutdown();
    co_await lifecycle.shut_down();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace

SubcommandSpec run_subcommand() {
    return {
        "run",
        "Run the Cedar Folders daemon process.",
        "",
        "Run the Cedar Folders daemon process.",
        {
            {"ignore-stdin", 0, "",
             "Keep running at the end of standard input; stop on SIGTERM or SIGINT only (as a service)",
             std::nullopt},
        },
        std::nullopt,
        makes<RunOptions>(),
        runs(&run_daemon),
    };
}

}  // namespace cedar::cli
