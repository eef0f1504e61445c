/*
 * Checks the clocks and the Cooperator by running coroutines on a local io_context. With
 * ManualClock, time moves only through advance(), so the log of names and times can be compared
 * exactly; the real clock is checked with a short sleep and a cancelled long one. The Cooperator
 * tests count steps to see that its work yields to other coroutines and can be stopped midway.
 */
#include "async/clock.h"
#include "async/cooperator.h"
#include "support/loop.h"

#include <gtest/gtest.h>
#include <vector>
#include <fmt/format.h>

namespace cedar::async {
namespace {

using cedar::testing::start;

// Logs the time the clock shows on waking, which tells whether a sleep saw its own due time or the
// end of the whole advance.
asio::awaitable<void> sleep_then_record(Clock& clock, double seconds, std::vector<std::string>& log,
                                        std::string name) {
    co_await clock.sleep(seconds);
    log.push_back(fmt::format("{}@{}", name, clock.now()));
}

asio::awaitable<void> chain(Clock& clock, std::vector<std::string>& log) {
    co_await clock.sleep(1);
    log.push_back(fmt::format("first@{}", clock.now()));
    co_await clock.sleep(0.5);
    log.push_back(fmt::format("second@{}", clock.now()));
}

// From 100, "a", "b" and the chain fall due at 101 and "c" at 103. The first advance stops at
// 100.99, the second at 102.5, leaving "c" pending. Sleeps due together fire in the order they
// began.
TEST(ManualClock, fires_due_sleeps_in_order_at_their_own_time) {
    asio::io_context io;
    ManualClock clock(io, 100);
    std::vector<std::string> log;
    auto c = start(io, sleep_then_record(clock, 3, log, "c"));
    auto a = start(io, sleep_then_record(clock, 1, log, "a"));
    auto b = start(io, sleep_then_record(clock, 1, log, "b"));
    auto chained = start(io, chain(clock, log));
    clock.advance(0.99);
    EXPECT_TRUE(log.empty());
    clock.advance(1.51);
    // Sleeps begun by a fired sleep fire inside the same advance when they fall due in it.
    EXPECT_EQ(log, (std::vector<std::string>{"a@101", "b@101", "first@101", "second@101.5"}));
    EXPECT_DOUBLE_EQ(clock.now(), 102.5);
    EXPECT_EQ(clock.pending(), 1u);
    clock.advance(1);
    EXPECT_EQ(log.back(), "c@103");
}

TEST(ManualClock, cancelled_sleep_ends_with_cancelled_and_is_forgotten) {
    asio::io_context io;
    ManualClock clock(io);
    auto sleeping = start(io, clock.sleep(10));
    sleeping.cancel();
    // Lets the cancelled coroutine finish without moving the time.
    clock.run_ready();
    EXPECT_THROW(sleeping.result().get(), Cancelled);
    EXPECT_EQ(clock.pending(), 0u);
}

TEST(RealClock, sleeps_and_can_be_cancelled) {
    asio::io_context io;
    RealClock own(io.get_executor());
    // The shared clock has no executor of its own: its timers run on the awaiting coroutine's.
    for (Clock* clock : {static_cast<Clock*>(&own), &real_clock()}) {
        const double before = clock->now();
        cedar::testing::run(io, clock->sleep(0.01));
        // Allows a millisecond of slack below the 0.01 seconds asked for.
        EXPECT_GE(clock->now() - before, 0.009);
        auto sleeping = start(io, clock->sleep(60));
        EXPECT_FALSE(sleeping.done());
        sleeping.cancel();
        cedar::testing::run_ready(io);
        EXPECT_THROW(sleeping.result().get(), Cancelled);
    }
}

// Each post gives up one turn of the loop, and `steps` is a reference, so every entry is the count
// reached by that turn.
asio::awaitable<void> observe_steps(asio::io_context& io, const int& steps, std::vector<int>& seen) {
    for (int i = 0; i < 10; ++i) {
        co_await asio::post(io, asio::use_awaitable);
        seen.push_back(steps);
    }
}

TEST(Cooperator, returns_to_the_loop_between_slices) {
    asio::io_context io;
    // A zero budget makes every step its own slice.
    Cooperator cooperator(io.get_executor(), 0.0);
    int steps = 0;
    std::vector<int> seen;
    // The step returns true while work remains, so the 1000th call, returning false, ends the run.
    auto work = cedar::testing::tasks(io).spawn(cooperator.run([&] { return ++steps < 1000; }));
    auto observer = cedar::testing::tasks(io).spawn(observe_steps(io, steps, seen));
    io.run();
    EXPECT_EQ(steps, 1000);
    ASSERT_EQ(seen.size(), 10u);
    // Had the work kept the loop to itself, the entries would not grow from first to last while
    // staying under 1000.
    EXPECT_LT(seen.back(), 1000);
    EXPECT_LT(seen.front(), seen.back());
}

TEST(Cooperator, stop_abandons_the_remaining_work) {
    asio::io_context io;
    Cooperator cooperator(io.get_executor(), 0.0);
    int steps = 0;
    auto work = cedar::testing::tasks(io).spawn(cooperator.run([&] {
        if (++steps == 5) {
            cooperator.stop();
        }
        // The step always claims more work, so only the stop() at step 5 can end the run.
        return true;
    }));
    io.run();
    EXPECT_EQ(steps, 5);
    EXPECT_THROW(work.result().get(), Cancelled);
}

}  // namespace
}  // namespace cedar::async
