/*
 * Checks the order in which services start and stop, and how a loop is shut down through its
 * hooks. Each test builds its own io_context and drives it by hand, so a coroutine can be left
 * suspended between two assertions. The services and coroutines append to a log vector that the
 * test passes by reference, and the expected order is read from that log. A `Completion<void>`
 * serves as a gate: a coroutine waits on it until the test sets it, or until a cancellation ends
 * the wait. The Lifecycle tests then let the loop run until it has no work left and check how that
 * ended.
 */
#include "async/lifecycle.h"
#include "async/service.h"
#include "async/task_group.h"
#include "support/logged_wait.h"
#include "support/loop.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <unistd.h>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cedar::async {
namespace {

using cedar::testing::logged_wait;
using cedar::testing::run_ready;
using cedar::testing::start;

enum class Fails { never, on_start, on_stop };

// Records its start and stop; a stop can be held open by a gate to show that the parent waits.
class Recorder : public Service {
public:
    // The log is kept by reference, so the vector must outlive the recorder, which a parent may
    // share. The gate is taken by value, yet setting the test's own copy releases the recorder:
    // both stand for the same completion.
    Recorder(Executor ex, std::string name, std::vector<std::string>& log,
             std::optional<Completion<void>> stop_gate = {}, Fails fails = Fails::never)
        : Service(std::move(ex)), name_(std::move(name)), log_(log), stop_gate_(std::move(stop_gate)), fails_(fails) {}

    // Holds the next starts open until `gate` completes.
    void hold_start(Completion<void> gate) { start_gate_ = std::move(gate); }

protected:
    asio::awaitable<void> on_start() override {
        // Logged before the gate and the failure, so a start that hangs or throws still leaves its
        // entry.
        log_.push_back("start " + name_);
        if (start_gate_) {
            co_await start_gate_->wait();
        }
        if (fails_ == Fails::on_start) {
            throw std::runtime_error(name_ + " cannot start");
        }
        co_return;
    }
    asio::awaitable<void> on_stop() override {
        log_.push_back("stopping " + name_);
        if (stop_gate_) {
            co_await stop_gate_->wait();
        }
        // Thrown between the two log entries: a recorder that fails to stop leaves "stopping c"
        // without "stopped c", which tells a failed stop from a finished one.
        if (fails_ == Fails::on_stop) {
            throw std::runtime_error(name_ + " cannot stop");
        }
        log_.push_back("stopped " + name_);
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
    std::optional<Completion<void>> stop_gate_;
    // Empty unless hold_start() was called. It is not cleared by a start, so later starts wait on
    // the same gate.
    std::optional<Completion<void>> start_gate_;
    Fails fails_;
};

// Turns the outcome of a completion into text: get() rethrows the stored exception, whose what()
// is returned. An exception not derived from std::exception passes through to the caller.
std::string failure_text(const Completion<void>& result) {
    try {
        result.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

TEST(MultiService, starts_in_order_and_stops_in_reverse_waiting_for_each) {
    asio::io_context io;
    std::vector<std::string> log;
    Completion<void> gate(io.get_executor());
    MultiService parent(io.get_executor());
    start(io, parent.add_service(std::make_shared<Recorder>(io.get_executor(), "a", log)));
    start(io, parent.add_service(std::make_shared<Recorder>(io.get_executor(), "b", log, gate)));
    start(io, parent.add_service(std::make_shared<Recorder>(io.get_executor(), "c", log)));
    // Adding a child to a parent that is not running starts nothing.
    EXPECT_TRUE(log.empty());
    start(io, parent.start());
    EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "start c"}));
    log.clear();
    auto stopping = start(io, parent.stop());
    // b is held at its gate, so "stopping a" is missing here. Children stopped side by side would
    // already have logged it.
    EXPECT_EQ(log, (std::vector<std::string>{"stopping c", "stopped c", "stopping b"}));
    gate.set_value();
    run_ready(io);
    EXPECT_EQ(log.back(), "stopped a");
    EXPECT_TRUE(stopping.done());
}

TEST(MultiService, child_added_to_running_parent_starts_and_removed_child_stops) {
    asio::io_context io;
    std::vector<std::string> log;
    MultiService parent(io.get_executor());
    start(io, parent.start());
    // The test keeps its own pointer, so the child can still be asked whether it runs after the
    // parent let go of it.
    auto child = std::make_shared<Recorder>(io.get_executor(), "late", log);
    start(io, parent.add_service(child));
    EXPECT_TRUE(child->running());
    start(io, parent.remove_service(child));
    EXPECT_FALSE(child->running());
    EXPECT_EQ(log, (std::vector<std::string>{"start late", "stopping late", "stopped late"}));
    EXPECT_TRUE(parent.services().empty());
}

TEST(MultiService, failed_start_stops_the_children_already_started_and_leaves_everything_stopped) {
    asio::io_context io;
    std::vector<std::string> log;
    MultiService parent(io.get_executor());
    auto a = std::make_shared<Recorder>(io.get_executor(), "a", log);
    auto b = std::make_shared<Recorder>(io.get_executor(), "b", log);
    auto c = std::make_shared<Recorder>(io.get_executor(), "c", log, std::nullopt, Fails::on_start);
    auto d = std::make_shared<Recorder>(io.get_executor(), "d", log);
    for (auto& child : {a, b, c, d}) {
        start(io, parent.add_service(child));
    }
    auto starting = start(io, parent.start());
    EXPECT_EQ(failure_text(starting.result()), "c cannot start");
    // c failed inside its start, so it gets no stop of its own. The two that had started, a and b,
    // are stopped in reverse, and d was never reached.
    EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "start c", "stopping b", "stopped b",
                                             "stopping a", "stopped a"}));
    EXPECT_FALSE(parent.running());
    EXPECT_FALSE(a->running() || b->running() || c->running() || d->running());
    // Stopped, it can be started again once the fault is gone.
    start(io, parent.remove_service(c));
    log.clear();
    start(io, parent.start());
    EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "start d"}));
}

TEST(MultiService, a_stop_during_the_start_leaves_no_child_running_and_starts_no_further_one) {
    asio::io_context io;
    std::vector<std::string> log;
    Completion<void> gate(io.get_executor());
    MultiService parent(io.get_executor());
    auto a = std::make_shared<Recorder>(io.get_executor(), "a", log);
    auto b = std::make_shared<Recorder>(io.get_executor(), "b", log);
    // Keeps a suspended inside on_start(), so the stop below arrives while the parent is still
    // starting its first child.
    a->hold_start(gate);
    start(io, parent.add_service(a));
    start(io, parent.add_service(b));
    auto starting = start(io, parent.start());
    auto stopping = start(io, parent.stop());
    // The stop completes although a's start is still held at the gate.
    EXPECT_TRUE(stopping.done());
    gate.set_value();
    run_ready(io);
    EXPECT_TRUE(starting.done());
    EXPECT_FALSE(parent.running());
    EXPECT_FALSE(a->running() || b->running());
    // The log is not compared as a whole: b must never start and a's stop must come last, while
    // the exact moment of a's stop stays open.
    EXPECT_EQ(std::count(log.begin(), log.end(), "start b"), 0);
    EXPECT_EQ(log.back(), "stopped a");
}

TEST(MultiService, stop_stops_every_child_even_when_one_fails_and_reports_the_first_failure) {
    asio::io_context io;
    std::vector<std::string> log;
    MultiService parent(io.get_executor());
    start(io, parent.add_service(std::make_shared<Recorder>(io.get_executor(), "a", log, std::nullopt, Fails::on_stop)));
    start(io, parent.add_service(std::make_shared<Recorder>(io.get_executor(), "b", log)));
    start(io, parent.add_service(std::make_shared<Recorder>(io.get_executor(), "c", log, std::nullopt, Fails::on_stop)));
    start(io, parent.start());
    log.clear();
    auto stopping = start(io, parent.stop());
    // First means first in stopping order. Both a and c throw, but c is stopped before a, so its
    // failure is the one reported.
    EXPECT_EQ(failure_text(stopping.result()), "c cannot stop");
    EXPECT_EQ(log, (std::vector<std::string>{"stopping c", "stopping b", "stopped b", "stopping a"}));
    EXPECT_FALSE(parent.running());
    for (const auto& child : parent.services()) {
        EXPECT_FALSE(child->running());
    }
}

// A service whose work runs in its own group, recording how each piece of work ends.
class Worker : public Service {
public:
    Worker(Executor ex, std::vector<std::string>& log) : Service(std::move(ex)), log_(log) {}

    // Runs the work in the service's own group, which is what ties it to the service's stop. The
    // returned task shows the test how the work ended.
    Task<void> begin(std::string name, Completion<void> gate) {
        return tasks().spawn(logged_wait(std::move(gate), log_, std::move(name)));
    }

protected:
    asio::awaitable<void> on_stop() override {
        log_.push_back("on_stop");
        co_return;
    }

private:
    std::vector<std::string>& log_;
};

TEST(Service, stop_cancels_and_joins_its_work_before_on_stop_and_work_begun_later_fails_until_restarted) {
    asio::io_context io;
    std::vector<std::string> log;
    Completion<void> gate(io.get_executor());
    Worker worker(io.get_executor(), log);
    start(io, worker.start());
    auto first = worker.begin("first", gate);
    // Lets the work reach its gate, which is still unset, so the stop below meets it in the middle
    // of a wait and only a cancellation can end it.
    run_ready(io);
    auto stopping = start(io, worker.stop());
    ASSERT_TRUE(stopping.done());
    EXPECT_EQ(log, (std::vector<std::string>{"first began", "first cancelled", "on_stop"}));
    EXPECT_THROW(first.result().get(), Cancelled);

    // Stopped is final: work begun now never runs and fails with the cancellation at once.
    auto late = worker.begin("late", gate);
    // Checked before the loop runs again: the refusal needs no further turn of it.
    EXPECT_TRUE(late.done());
    EXPECT_THROW(late.result().get(), Cancelled);
    run_ready(io);
    // Still the three entries from the first stop, so the late work did not log even its
    // beginning.
    EXPECT_EQ(log.size(), 3u);

    start(io, worker.start());
    auto again = worker.begin("again", gate);
    // With the gate set, this work ends by itself, hence "ended" and not "cancelled".
    gate.set_value();
    run_ready(io);
    EXPECT_EQ(log.back(), "again ended");
    start(io, worker.stop());
}

// The name and the gate are taken by value so that they live in the coroutine's frame. The hook
// below passes temporaries, which are gone before the coroutine ends.
asio::awaitable<void> recording_hook(std::vector<std::string>& log, std::string name, Completion<void> gate) {
    log.push_back(name + " begins");
    co_await gate.wait();
    log.push_back(name + " ends");
}

// Work that only a before-shutdown hook ends. While it waits the loop cannot run out of work,
// so shutdown can come only from the request under test; should nothing request it, the wait
// ends by itself after a minute, the loop then runs out of work, and `ended_by` tells.
struct WorkUntilShutdown {
    // The handler captures `this`, so the object must stay alive and at the same address until the
    // loop has run the handler.
    explicit WorkUntilShutdown(asio::io_context& io) : timer(io, std::chrono::minutes(1)) {
        timer.async_wait([this](const boost::system::error_code& ec) {
            // A cancelled wait completes with an error code, an expired one without.
            ended_by = ec ? "a shutdown hook" : "its own time running out";
        });
    }
    Lifecycle::Hook hook() {
        return [this]() -> asio::awaitable<void> {
            // Cancelling only queues the timer's handler. `ended_by` is therefore set when the
            // loop runs on after the hook, and stays empty if it does not.
            timer.cancel();
            co_return;
        };
    }
    asio::steady_timer timer;
    std::string ended_by;
};

TEST(Lifecycle, a_signal_runs_every_hook_once_in_order_then_the_loop_runs_out_of_work) {
    asio::io_context io;
    Lifecycle lifecycle(io);
    WorkUntilShutdown work(io);
    lifecycle.add_before_shutdown(work.hook());
    std::vector<std::string> log;
    lifecycle.add_before_shutdown([&]() -> asio::awaitable<void> {
        log.push_back("first begins");
        // Give the loop to others a few times: the next hook must still wait.
        for (int i = 0; i < 3; ++i) {
            // Each post puts this coroutine behind the handlers already queued. If hooks ran side
            // by side, "third begins" would land between the two entries of the first.
            co_await asio::post(io, asio::use_awaitable);
        }
        log.push_back("first ends");
    });
    // With no co_await or co_return this lambda is a plain function, so it throws while being
    // called, before any awaitable exists. That failure too must reach the sink and let the third
    // hook run.
    lifecycle.add_before_shutdown([&]() -> asio::awaitable<void> { throw std::runtime_error("hook failed"); });
    lifecycle.add_before_shutdown([&] { return recording_hook(log, "third", Completion<void>::ready(io.get_executor())); });
    std::vector<std::string> failures;
    lifecycle.set_failure_sink([&](std::exception_ptr error) {
        // Wraps the bare exception pointer in a failed completion so that failure_text() can read
        // it.
        failures.push_back(failure_text(Completion<void>::failed(io.get_executor(), error)));
    });
    // Must come before the raise, as an unhandled SIGTERM would end the test process.
    lifecycle.watch_signals();
    std::raise(SIGTERM);
    EXPECT_EQ(lifecycle.run(60), ShutdownOutcome::clean);
    EXPECT_EQ(work.ended_by, "a shutdown hook");
    EXPECT_TRUE(lifecycle.finished().done());
    EXPECT_EQ(failures, (std::vector<std::string>{"hook failed"}));
    EXPECT_EQ(log, (std::vector<std::string>{"first begins", "first ends", "third begins", "third ends"}));
    // Asking again changes nothing.
    lifecycle.request_shutdown();
    // Gives a second round of hooks the chance to show itself; the counts below must not move.
    run_ready(io);
    EXPECT_EQ(log.size(), 4u);
    EXPECT_EQ(failures.size(), 1u);
}

// Logs when the wait ends by an exception. A suspended coroutine that is merely destroyed runs its
// destructors but no catch block, so "unwound" proves that the cancellation was really delivered.
// The rethrow lets the group see the task end as cancelled.
asio::awaitable<void> wait_then_record_unwinding(Completion<void> never, std::vector<std::string>& log) {
    try {
        co_await never.wait();
    } catch (...) {
        log.push_back("unwound");
        throw;
    }
}

// The loop keeps running after the hooks, so that work they cancelled unwinds before run()
// returns instead of being destroyed with the io_context.
TEST(Lifecycle, run_returns_once_cancelled_work_has_unwound) {
    asio::io_context io;
    Lifecycle lifecycle(io);
    TaskGroup group(io.get_executor());
    std::vector<std::string> log;
    group.spawn(wait_then_record_unwinding(Completion<void>(io.get_executor()), log));
    lifecycle.add_before_shutdown([&]() -> asio::awaitable<void> {
        // This only requests the cancellation, and the hook returns without waiting for the work,
        // so the unwinding is left to the loop's further turns.
        group.cancel();
        co_return;
    });
    lifecycle.request_shutdown();
    EXPECT_EQ(lifecycle.run(60), ShutdownOutcome::clean);
    EXPECT_EQ(log, (std::vector<std::string>{"unwound"}));
    EXPECT_TRUE(group.empty());
}

// cedar-folder's shape: the daemon is a command coroutine that owns its Lifecycle, and main()
// ends the loop afterwards.
TEST(Lifecycle, command_coroutine_can_own_its_lifecycle_and_main_drains_the_loop) {
    asio::io_context io;
    TaskGroup commands(io.get_executor());
    std::vector<std::string> log;
    // The lambda captures nothing and receives its references as parameters. The closure is a
    // temporary that dies with this statement, while parameters are kept in the coroutine's frame.
    auto command = commands.spawn([](asio::io_context& io, std::vector<std::string>& log) -> asio::awaitable<int> {
        Lifecycle lifecycle(io);
        TaskGroup work(io.get_executor());
        work.spawn(wait_then_record_unwinding(Completion<void>(io.get_executor()), log));
        lifecycle.add_before_shutdown([&work] { return work.stop(); });
        lifecycle.request_shutdown();
        // Waits for the hooks here because the loop is already being run from outside. `work` and
        // `lifecycle` are locals that the hook uses, so it must have finished before the coroutine
        // returns.
        co_await lifecycle.shut_down();
        co_return 3;
    }(io, log));
    // Taken as a baseline, because other tests in the same program may have raised the count
    // already.
    auto unhandled = unhandled_failure_count();
    EXPECT_EQ(run_until_idle(io, 60, {}), ShutdownOutcome::clean);
    EXPECT_EQ(command.result().get(), 3);
    EXPECT_EQ(log, (std::vector<std::string>{"unwound"}));
    EXPECT_EQ(unhandled_failure_count(), unhandled);
}

TEST(Lifecycle, work_still_running_after_the_grace_period_is_reported_by_name) {
    asio::io_context io;
    TaskGroup group(io.get_executor(), {}, "stubborn");
    Lifecycle lifecycle(io);
    std::vector<std::string> reports;
    lifecycle.set_failure_sink([&](std::exception_ptr error) {
        reports.push_back(failure_text(Completion<void>::failed(io.get_executor(), error)));
    });
    // Nobody can set this completion and no hook stops the group, so the work outlasts the
    // shutdown. With a grace period of 0 the run must report an overrun.
    group.spawn(Completion<void>(io.get_executor()).wait());
    lifecycle.request_shutdown();
    EXPECT_EQ(lifecycle.run(0), ShutdownOutcome::overran);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("stubborn: 1 running"), std::string::npos) << reports[0];
    // Ends the stubborn work while the loop and the group still exist.
    cedar::testing::run(io, group.stop());
}

TEST(Lifecycle, loop_that_runs_out_of_work_still_shuts_down_in_order) {
    asio::io_context io;
    Lifecycle lifecycle(io);
    bool hook_ran = false;
    lifecycle.add_before_shutdown([&]() -> asio::awaitable<void> {
        hook_ran = true;
        co_return;
    });
    // Nobody requested a shutdown: an idle loop alone must lead to the hooks.
    EXPECT_EQ(lifecycle.run(60), ShutdownOutcome::clean);
    EXPECT_TRUE(hook_ran);
}

TEST(Lifecycle, end_of_standard_input_begins_shutdown) {
    // Put a pipe in place of standard input for the duration of the test.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Keeps the original standard input open under another descriptor so it can be put back at the
    // end.
    int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);

    asio::io_context io;
    Lifecycle lifecycle(io);
    WorkUntilShutdown work(io);
    lifecycle.add_before_shutdown(work.hook());
    lifecycle.watch_stdin();
    ASSERT_EQ(::write(fds[1], "data", 4), 4);
    run_ready(io);
    // Arriving data is not the end of input: the pipe's write end is still open.
    EXPECT_FALSE(lifecycle.shutting_down());
    ::close(fds[1]);
    EXPECT_EQ(lifecycle.run(60), ShutdownOutcome::clean);
    // Rules out that the loop merely ran idle after the one-minute timer expired, which would also
    // have given a clean outcome.
    EXPECT_EQ(work.ended_by, "a shutdown hook");

    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
}

}  // namespace
}  // namespace cedar::async
