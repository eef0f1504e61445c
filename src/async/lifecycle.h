// The process's orderly shutdown.
//
// Shutdown begins when standard input reaches its end, on SIGINT or SIGTERM, when asked with
// `request_shutdown()`, or when the loop runs out of work on its own. It runs every
// before-shutdown hook in the order registered, waiting for each (a hook that fails is
// reported to the failure sink and the next one still runs), then stops watching stdin and
// signals. The loop is never stopped: the hooks stop the services, which stop their tasks, and
// the loop then runs out of work, so that no coroutine frame is left for the io_context's
// destructor to destroy after the objects it points into.
//
// The executable's main() builds the io_context first, then the objects the services use,
// then the services and the Lifecycle, registers hooks that stop the services, and calls
// `run(grace)`. When that returns `overran`, something was still running `grace` seconds after
// shutdown began (the failure sink has been told what): main() must then leave at once with a
// non-zero status (`std::_Exit` after flushing its output), because destroying its objects
// would pull them from under coroutines that still point into them.
//
// A program whose loop already runs a command coroutine (cedar-folder's command line) cannot
// call `run` from inside it: the command builds its Lifecycle and services inside the
// coroutine, awaits `shut_down()` and returns; main() then ends its own loop with
// `run_until_idle`, which has the same grace period and the same outcome.
#pragma once

#include "async/asio.h"
#include "async/completion.h"
#include "async/task_group.h"

#include <functional>
#include <memory>
#include <vector>

namespace cedar::async {

enum class ShutdownOutcome {
    clean,    // every hook ran and the loop ran out of work
    overran,  // the grace period ended first
};

// Runs `io` on this thread until it runs out of work (`clean`) or until `grace_seconds` have
// passed (`overran`: `report` is told which task groups were still running).
ShutdownOutcome run_until_idle(asio::io_context& io, double grace_seconds, const FailureHandler& report);

class Lifecycle {
public:
    using Hook = std::function<asio::awaitable<void>()>;
    using FailureSink = FailureHandler;

    explicit Lifecycle(asio::io_context& io);
    ~Lifecycle();

    void add_before_shutdown(Hook hook);
    // Where failed hooks and an overrun go; by default the process-wide unhandled-failure
    // handler.
    void set_failure_sink(FailureSink sink) { failure_sink_ = std::move(sink); }

    // Begin shutdown on end of standard input. Standard input that cannot be watched by the
    // loop (a regular file, /dev/null) is read to its end at once.
    void watch_stdin();
    void watch_signals();

    // Idempotent: later calls while shutting down change nothing.
    void request_shutdown();
    bool shutting_down() const { return shutting_down_; }

    // Completes when every hook has run.
    const Completion<void>& finished() const { return finished_; }

    // Completes when every hook has run and the Lifecycle's own coroutines (its stdin and
    // signal watches and its hooks' runner) have ended, so that it may be destroyed. Not for its hooks.
    asio::awaitable<void> shut_down();

    // Runs the loop on this thread until shutdown has begun and then until the loop runs out
    // of work, or until `grace_seconds` after shutdown began, whichever comes first.
    ShutdownOutcome run(double grace_seconds);

private:
    asio::awaitable<void> run_hooks();
    asio::awaitable<void> read_stdin_to_end();
    asio::awaitable<void> watch_input_to_end();
    asio::awaitable<void> wait_for_signal();
    void report(std::exception_ptr error) const;

    struct Watchers;

    asio::io_context& io_;
    std::vector<Hook> hooks_;
    FailureSink failure_sink_;
    bool shutting_down_ = false;
    Completion<void> finished_;
    std::unique_ptr<Watchers> watchers_;
    TaskGroup tasks_;
};

}  // namespace cedar::async
