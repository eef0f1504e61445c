/*
 * Turns the end of input, a signal, a direct request or an idle loop into one shutdown, then
 * drives the loop until it runs dry or time is up. The triggers meet in request_shutdown, which
 * starts run_hooks once. After the hooks, run_hooks cancels the watches, whose pending waits would
 * otherwise keep the loop busy, and completes finished_. The watches and the hook runner belong to
 * tasks_, so shut_down can join them.
 */
#include "async/lifecycle.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace cedar::async {

struct Lifecycle::Watchers {
    explicit Watchers(asio::io_context& io) : signals(io), input(io) {}
    asio::signal_set signals;
    asio::posix::stream_descriptor input;
};

Lifecycle::Lifecycle(asio::io_context& io)
    : io_(io),
      finished_(io.get_executor()),
      watchers_(std::make_unique<Watchers>(io)),
      tasks_(io.get_executor(), [this](std::exception_ptr error) { report(std::move(error)); }, "lifecycle") {}

Lifecycle::~Lifecycle() {
    boost::system::error_code ignored;
    watchers_->signals.cancel(ignored);
    // The descriptor is not open if watch_stdin never assigned it or run_hooks has already closed
    // it.
    if (watchers_->input.is_open()) {
        watchers_->input.cancel(ignored);
    }
}

void Lifecycle::add_before_shutdown(Hook hook) { hooks_.push_back(std::move(hook)); }

void Lifecycle::report(std::exception_ptr error) const { report_failure(failure_sink_, std::move(error)); }

void Lifecycle::watch_signals() {
    watchers_->signals.add(SIGINT);
    watchers_->signals.add(SIGTERM);
    tasks_.spawn(wait_for_signal());
}

asio::awaitable<void> Lifecycle::wait_for_signal() {
    // Waits once: a second signal during shutdown is caught by the set and changes nothing.
    auto [error, signal] = co_await watchers_->signals.async_wait(asio::as_tuple(asio::use_awaitable));
    // The wait ends without error only for a signal; shutdown cancels it otherwise.
    if (!error) {
        request_shutdown();
    }
}

void Lifecycle::watch_stdin() {
    // Watching a duplicate lets run_hooks close it and leave the process's own standard input
    // open.
    int fd = ::dup(STDIN_FILENO);
    boost::system::error_code ec;
    if (fd >= 0) {
        // Takes ownership only on success; after an error the duplicate is still ours to close.
        watchers_->input.assign(fd, ec);
    }
    if (fd < 0 || ec) {
        // epoll refuses regular files and some devices. They can be read without blocking
        // the loop for long, and their end is where shutdown starts.
        if (fd >= 0) {
            ::close(fd);
        }
        tasks_.spawn(read_stdin_to_end());
        return;
    }
    tasks_.spawn(watch_input_to_end());
}

asio::awaitable<void> Lifecycle::watch_input_to_end() {
    char buffer[4096];
    while (true) {
        auto [error, n] =
            co_await watchers_->input.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted) {
            co_return;
        }
        // End of input arrives as an error too; the bytes read before it are discarded.
        if (error) {
            break;
        }
    }
    request_shutdown();
}

asio::awaitable<void> Lifecycle::read_stdin_to_end() {
    char buffer[4096];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    co_await asio::post(io_, asio::use_awaitable);
    request_shutdown();
}

void Lifecycle::request_shutdown() {
    if (shutting_down_) {
        return;
    }
    // Set before the spawn, so a request made while the hooks run starts no second pass.
    shutting_down_ = true;
    tasks_.spawn(run_hooks());
}

asio::awaitable<void> Lifecycle::run_hooks() {
    for (auto& hook : hooks_) {
        try {
            co_await hook();
        } catch (...) {
            report(std::current_exception());
        }
    }
    boost::system::error_code ignored;
    watchers_->signals.cancel(ignored);
    if (watchers_->input.is_open()) {
        watchers_->input.cancel(ignored);
        watchers_->input.close(ignored);
    }
    finished_.set_value();
}

asio::awaitable<void> Lifecycle::shut_down() {
    co_await finished_.wait();
    // The runner that completes finished_ is itself in tasks_, so a hook awaiting this would wait
    // for itself.
    co_await tasks_.join();
}

ShutdownOutcome run_until_idle(asio::io_context& io, double grace_seconds, const FailureHandler& report) {
    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(grace_seconds));
    // A context left stopped by an earlier run would otherwise count as idle at once.
    io.restart();
    while (!io.stopped()) {
        // Checked before each handler, so a loop that always has work ready still meets the
        // deadline. With 0 seconds it overruns before running one.
        if (clock::now() >= deadline) {
            std::string running;
            for (const auto& line : describe_running_tasks()) {
                running += running.empty() ? line : "; " + line;
            }
            auto error = std::make_exception_ptr(std::runtime_error(
                fmt::format("shutdown did not finish within {} seconds; still running: {}", grace_seconds,
                            running.empty() ? "work outside any task group" : running)));
            report_failure(report, error);
            return ShutdownOutcome::overran;
        }
        io.run_one_until(deadline);
    }
    return ShutdownOutcome::clean;
}

ShutdownOutcome Lifecycle::run(double grace_seconds) {
    io_.restart();
    while (!shutting_down_) {
        if (io_.run_one() == 0) {
            // Nothing is left that could ever ask for shutdown: shut down in order now.
            io_.restart();
            request_shutdown();
        }
    }
    auto outcome = run_until_idle(io_, grace_seconds, [this](std::exception_ptr error) { report(error); });
    // A hook waiting for something that nothing left in the loop can complete lets the loop run
    // dry early; that counts as an overrun.
    if (outcome == ShutdownOutcome::clean && !finished_.done()) {
        report(std::make_exception_ptr(
            std::runtime_error("the loop ran out of work before the before-shutdown steps finished")));
        return ShutdownOutcome::overran;
    }
    return outcome;
}

}  // namespace cedar::async
