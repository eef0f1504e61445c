/*
 * Drives a TaskGroup through spawn, join, stop, open and destruction on one io_context that the
 * tests advance by hand, so an expectation looks at a known point in time. The children mostly
 * wait on a shared Completion called gate: a test spawns them, runs the loop until they are
 * waiting, then sets the gate or stops, cancels or destroys the group, and runs the loop again
 * before it looks at results. The fixture gathers the messages the group reports to its failure
 * handler, and a log of strings shows how far the children came.
 */
#include "async/task_group.h"
#include "support/logged_wait.h"
#include "support/loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cedar::async {
namespace {

using cedar::testing::logged_wait;
using cedar::testing::run_ready;
using cedar::testing::start;

// A result type without a default constructor: co_spawn alone could not carry it.
struct Named {
    explicit Named(std::string n) : name(std::move(n)) {}
    std::string name;
};

// Both parameters are taken by value because the coroutine starts lazily and outlives the spawn
// expression; the copies live in its frame until it ends.
asio::awaitable<Named> named_after(Completion<void> gate, std::string name) {
    co_await gate.wait();
    co_return Named(std::move(name));
}

// The co_await makes this a coroutine, so the exception travels through the awaitable after the
// gate is set and is not thrown at the call.
asio::awaitable<Named> failing_after(Completion<void> gate) {
    co_await gate.wait();
    throw std::runtime_error("child failed");
}

struct TaskGroupTest : ::testing::Test {
    asio::io_context io;
    std::vector<std::string> failures;
    // An optional, so that a test can destroy the group in mid-test with reset(). The handler
    // writes to failures through this, so failures has to be declared before the group and so
    // outlive it.
    std::optional<TaskGroup> group{std::in_place, io.get_executor(),
                                   [this](std::exception_ptr error) {
                                       try {
                                           // An exception_ptr gives up its message only when
                                           // rethrown. Something not derived from std::exception
                                           // would leave the handler.
                                           std::rethrow_exception(error);
                                       } catch (const std::exception& e) {
                                           failures.push_back(e.what());
                                       }
                                   },
                                   "test group"};
    Completion<void> gate{io.get_executor()};
    std::vector<std::string> log;
};

TEST_F(TaskGroupTest, results_need_no_default_constructor_and_failures_reach_both_task_and_owner) {
    auto ok = group->spawn(named_after(gate, "kept"));
    auto bad = group->spawn(failing_after(gate));
    run_ready(io);
    EXPECT_FALSE(ok.done());
    EXPECT_EQ(group->size(), 2u);
    gate.set_value();
    run_ready(io);
    EXPECT_EQ(ok.result().get().name, "kept");
    EXPECT_THROW(bad.result().get(), std::runtime_error);
    // One throw is seen twice: by whoever asks the task for its result, and once by the handler.
    // The successful sibling adds no entry.
    EXPECT_EQ(failures, (std::vector<std::string>{"child failed"}));
    EXPECT_TRUE(group->empty());
}

TEST_F(TaskGroupTest, stop_cancels_every_child_waits_for_them_and_reports_no_cancellation) {
    auto a = group->spawn(logged_wait(gate, log, "a"));
    auto b = group->spawn(logged_wait(gate, log, "b"));
    run_ready(io);
    // The gate is never set here, so the children can end only by being cancelled; stop() being
    // done therefore shows that it waited for both to unwind.
    auto stopping = start(io, group->stop());
    EXPECT_TRUE(stopping.done());
    EXPECT_TRUE(a.done() && b.done());
    EXPECT_TRUE(group->empty());
    EXPECT_EQ(log, (std::vector<std::string>{"a began", "b began", "a cancelled", "b cancelled"}));
    EXPECT_TRUE(a.result().failed());
    EXPECT_TRUE(failures.empty());
}

TEST_F(TaskGroupTest, join_waits_for_children_without_cancelling_them) {
    // With no children there is nothing to wait for, so join() completes at once.
    auto empty_join = start(io, group->join());
    EXPECT_TRUE(empty_join.done());
    group->spawn(logged_wait(gate, log, "a"));
    auto joining = start(io, group->join());
    EXPECT_FALSE(joining.done());
    gate.set_value();
    run_ready(io);
    EXPECT_TRUE(joining.done());
    EXPECT_EQ(log, (std::vector<std::string>{"a began", "a ended"}));
}

TEST_F(TaskGroupTest, cancelling_one_task_leaves_its_siblings_running) {
    auto a = group->spawn(logged_wait(gate, log, "a"));
    auto b = group->spawn(logged_wait(gate, log, "b"));
    run_ready(io);
    a.cancel();
    run_ready(io);
    EXPECT_TRUE(a.done());
    EXPECT_FALSE(b.done());
    EXPECT_EQ(group->size(), 1u);
    gate.set_value();
    run_ready(io);
    EXPECT_EQ(log.back(), "b ended");
}

// A child that a stopping group's child spawns (a connection accepted while the server stops,
// say) must not begin its work.
TEST_F(TaskGroupTest, child_spawned_while_stopping_never_begins) {
    bool began = false;
    // The lambda captures nothing and takes what it needs as parameters. Captures would live in
    // the closure, a temporary that is gone after this statement, while parameters are kept in the
    // coroutine frame.
    group->spawn([](TaskGroup& g, Completion<void> gate, bool& began) -> asio::awaitable<void> {
        try {
            co_await gate.wait();
        } catch (...) {
            // Reached when stop() cancels the wait on the gate, so this spawn happens while the
            // group is stopping. The rethrow below lets the outer child still end as cancelled.
            g.spawn([](bool& began) -> asio::awaitable<void> {
                began = true;
                co_return;
            }(began));
            throw;
        }
    }(*group, gate, began));
    run_ready(io);
    auto stopping = start(io, group->stop());
    EXPECT_TRUE(stopping.done());
    EXPECT_FALSE(began);
    EXPECT_TRUE(group->empty());
}

TEST_F(TaskGroupTest, closed_group_refuses_work_until_opened) {
    // Stopping an empty group still closes it, which sets up the refusal below.
    start(io, group->stop());
    bool began = false;
    auto refused = group->spawn([](bool& began) -> asio::awaitable<void> {
        began = true;
        co_return;
    }(began));
    // The refused task is complete before the loop runs again. The later run_ready gives a wrongly
    // queued body its chance to set began.
    EXPECT_TRUE(refused.done());
    EXPECT_THROW(refused.result().get(), Cancelled);
    run_ready(io);
    EXPECT_FALSE(began);
    EXPECT_TRUE(group->empty());
    EXPECT_TRUE(failures.empty());

    group->open();
    auto accepted = group->spawn(named_after(Completion<void>::ready(io.get_executor()), "after open"));
    run_ready(io);
    EXPECT_EQ(accepted.result().get().name, "after open");
}

// An owner that awaited every result may go at once, although asio still needs a turn to
// finish the children off.
TEST_F(TaskGroupTest, group_may_be_destroyed_as_soon_as_every_result_is_set) {
    auto before = unhandled_failure_count();
    auto child = group->spawn(named_after(gate, "x"));
    auto owner = start(io, [](Task<Named> child, std::optional<TaskGroup>& group) -> asio::awaitable<void> {
        co_await child.wait();
        // Runs as soon as the child's result wakes the owner, inside the same run of the loop, so
        // the group goes before that run is over.
        group.reset();
    }(child, group));
    gate.set_value();
    run_ready(io);
    EXPECT_TRUE(owner.done());
    EXPECT_FALSE(group);
    EXPECT_EQ(unhandled_failure_count(), before);
}

TEST_F(TaskGroupTest, destroyed_group_with_running_children_cancels_them_and_reports_a_logic_error) {
    auto before = unhandled_failure_count();
    auto child = group->spawn(logged_wait(gate, log, "orphan"));
    run_ready(io);
    // Taken before the reset, while the group still counts its child under the name given in the
    // fixture.
    auto running = describe_running_tasks();
    EXPECT_NE(std::find(running.begin(), running.end(), "test group: 1 running"), running.end());
    group.reset();
    // The count rises during the destructor itself; the child unwinds only in the next run of the
    // loop. Comparing with before keeps the test independent of failures counted earlier.
    EXPECT_EQ(unhandled_failure_count(), before + 1);
    run_ready(io);
    EXPECT_TRUE(child.done());
    EXPECT_EQ(log, (std::vector<std::string>{"orphan began", "orphan cancelled"}));
    EXPECT_TRUE(describe_running_tasks().empty());
}

}  // namespace
}  // namespace cedar::async
