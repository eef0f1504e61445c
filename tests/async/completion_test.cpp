/*
 * Checks that a value, an exception or a cancellation set once reaches the coroutines already
 * waiting as well as those that come later. The tests start waiters on a fresh io_context, settle
 * the Completion, and call run_ready so that the woken coroutines can finish before their results
 * are read.
 */
#include "async/completion.h"
#include "support/loop.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace cedar::async {
namespace {

using cedar::testing::run_ready;
using cedar::testing::start;

TEST(Completion, every_waiter_sees_the_value_and_late_waiters_get_it_at_once) {
    asio::io_context io;
    Completion<int> c(io.get_executor());
    auto first = start(io, c.wait());
    auto second = start(io, c.wait());
    EXPECT_FALSE(first.done());
    c.set_value(7);
    run_ready(io);
    EXPECT_EQ(first.result().get(), 7);
    EXPECT_EQ(second.result().get(), 7);
    auto late = start(io, c.wait());
    EXPECT_EQ(late.result().get(), 7);
}

TEST(Completion, failure_and_cancellation_reach_every_waiter) {
    asio::io_context io;
    Completion<void> failing(io.get_executor());
    Completion<std::string> cancelled(io.get_executor());
    auto a = start(io, failing.wait());
    auto b = start(io, cancelled.wait());
    failing.set_exception(std::make_exception_ptr(std::runtime_error("boom")));
    cancelled.cancel();
    run_ready(io);
    EXPECT_THROW(a.result().get(), std::runtime_error);
    EXPECT_THROW(b.result().get(), Cancelled);
    // Cancelling settles the Completion for good, so a later value is refused with a logic_error.
    EXPECT_THROW(cancelled.set_value("again"), std::logic_error);
}

TEST(Completion, cancelling_one_waiter_leaves_the_others_waiting) {
    asio::io_context io;
    Completion<int> c(io.get_executor());
    auto cancelled = start(io, c.wait());
    auto kept = start(io, c.wait());
    cancelled.cancel();
    run_ready(io);
    ASSERT_TRUE(cancelled.done());
    EXPECT_THROW(cancelled.result().get(), Cancelled);
    // Only the one waiter ended. The Completion itself is still unsettled and can take the value 3
    // below.
    EXPECT_FALSE(kept.done());
    EXPECT_FALSE(c.done());
    c.set_value(3);
    run_ready(io);
    EXPECT_EQ(kept.result().get(), 3);
}

TEST(Completion, handle_may_go_away_before_the_wait_runs) {
    asio::io_context io;
    std::optional<Completion<int>> c(std::in_place, io.get_executor());
    auto copy = *c;
    // The handle is reset before the loop is run again, so the awaitable must keep the shared
    // state alive by itself. The copy refers to that same state, which is how its value arrives.
    auto waiter = cedar::testing::tasks(io).spawn(c->wait());
    c.reset();
    copy.set_value(5);
    run_ready(io);
    EXPECT_EQ(waiter.result().get(), 5);
}

}  // namespace
}  // namespace cedar::async
