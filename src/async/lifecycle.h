// The process's orderly shutdown.
//
// Shutdown begins when standard input reaches its end, on SIGINT or SIGTERM, or when asked
// with `request_shutdown()`. It runs every before-shutdown hook in the order registered,
// waiting for each (a hook that fails is reported and the next one still runs), then stops
// watching stdin and signals and stops the io_context, so that `io.run()` returns.
#pragma once

#include "async/asio.h"
#include "async/completion.h"

#include <functional>
#include <memory>
#include <vector>

namespace cedar::async {

class Lifecycle {
public:
    using Hook = std::function<asio::awaitable<void>()>;
    using FailureSink = std::function<void(std::exception_ptr)>;

    explicit Lifecycle(asio::io_context& io);
    ~Lifecycle();

    void add_before_shutdown(Hook hook);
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

private:
    asio::awaitable<void> run_hooks();
    asio::awaitable<void> read_stdin_to_end();

    struct Watchers;

    asio::io_context& io_;
    std::vector<Hook> hooks_;
    FailureSink failure_sink_;
    bool shutting_down_ = false;
    Completion<void> finished_;
    std::unique_ptr<Watchers> watchers_;
};

}  // namespace cedar::async
