/*
 * Checks the order in which slots are handed out, what becomes of cancelled waiters, and that a
 * permit frees its slot however its holder ends. Coroutines take a permit, log their name and wait
 * on a Completion, so each test decides when a slot comes free and reads the order from the log.
 * The last test does the same for exclusively(), which runs whole operations under a lock.
 */
#include "async/semaphore.h"
#include "support/loop.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cedar::async {
namespace {

using cedar::testing::run_ready;
using cedar::testing::start;

// Takes a slot, records its name, and holds the slot until `release` completes.
asio::awaitable<void> hold(Semaphore& s, std::vector<std::string>& order, std::string name,
                           Completion<void> release) {
    auto permit = co_await s.acquire();
    order.push_back(name);
    co_await release.wait();
}

TEST(Semaphore, serves_waiters_first_come_first_served) {
    asio::io_context io;
    Semaphore s(io.get_executor(), 2);
    std::vector<std::string> order;
    std::vector<Completion<void>> releases;
    std::vector<Task<void>> tasks;
    for (std::string name : {"a", "b", "c", "d", "e"}) {
        releases.emplace_back(io.get_executor());
        // Each coroutine gets its own copy of the Completion, so growth of the vector does not
        // disturb it, and setting the element in the vector still wakes it.
        tasks.push_back(start(io, hold(s, order, name, releases.back())));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.waiting(), 3u);
    // Frees the slot of "b", which goes to "c" as the head of the queue. Freeing "a" and "c"
    // afterwards lets in "d" and "e".
    releases[1].set_value();
    run_ready(io);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    releases[0].set_value();
    releases[2].set_value();
    run_ready(io);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    releases[3].set_value();
    releases[4].set_value();
    run_ready(io);
    EXPECT_EQ(s.available(), 2u);
}

TEST(Semaphore, cancelled_waiter_leaves_the_queue_and_never_holds_a_slot) {
    asio::io_context io;
    Semaphore lock(io.get_executor(), 1);
    std::vector<std::string> order;
    Completion<void> release_a(io.get_executor()), release_b(io.get_executor()), release_c(io.get_executor());
    auto a = start(io, hold(lock, order, "a", release_a));
    auto b = start(io, hold(lock, order, "b", release_b));
    auto c = start(io, hold(lock, order, "c", release_c));
    // "b" is still queued, so its cancellation must only remove it. The queue drops from 2 to 1,
    // and the slot of "a" then passes straight to "c".
    b.cancel();
    run_ready(io);
    EXPECT_THROW(b.result().get(), Cancelled);
    EXPECT_EQ(lock.waiting(), 1u);
    release_a.set_value();
    run_ready(io);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
    release_c.set_value();
    run_ready(io);
    EXPECT_EQ(lock.available(), 1u);
}

// Moves the permit into the caller's optional, so the slot stays taken after this coroutine has
// ended.
asio::awaitable<void> acquire_into(Semaphore& s, std::optional<Semaphore::Permit>& out) {
    out.emplace(co_await s.acquire());
}

// A coroutine that still holds a permit may unwind after the owner of the semaphore is gone.
TEST(Semaphore, permits_and_waiters_may_outlive_the_semaphore) {
    asio::io_context io;
    auto s = std::make_unique<Semaphore>(io.get_executor(), 1);
    std::optional<Semaphore::Permit> held, next;
    start(io, acquire_into(*s, held));
    auto waiting = start(io, acquire_into(*s, next));
    ASSERT_TRUE(held && held->holds());
    EXPECT_FALSE(waiting.done());
    s.reset();
    // Returning the permit hands the slot to the queued waiter although the Semaphore object is
    // gone. Permits and waiters therefore need shared state that outlives it, and next.reset()
    // below relies on it once more.
    held.reset();
    run_ready(io);
    ASSERT_TRUE(waiting.done());
    EXPECT_TRUE(next->holds());
    next.reset();
}

enum class Ends { failing, succeeding };

TEST(Exclusively, runs_calls_one_at_a_time_in_order_and_releases_on_failure) {
    asio::io_context io;
    AsyncLock lock(io.get_executor());
    std::vector<std::string> events;
    Completion<void> gate(io.get_executor());
    auto op = [&](std::string name, Ends ends) {
        // The coroutine body runs after op has returned, so name and ends are captured by copy;
        // references to these parameters would dangle. The objects captured by reference belong to
        // the test and outlive the calls.
        return exclusively(lock, [&, name, ends]() -> asio::awaitable<int> {
            events.push_back(name + " begins");
            co_await gate.wait();
            events.push_back(name + " ends");
            if (ends == Ends::failing) {
                throw std::runtime_error("failed");
            }
            co_return 42;
        });
    };
    auto first = start(io, op("first", Ends::failing));
    auto second = start(io, op("second", Ends::succeeding));
    EXPECT_EQ(events, (std::vector<std::string>{"first begins"}));
    // Both operations share this gate. By the time the second gets the lock it is already set, so
    // the second runs through without a further release.
    gate.set_value();
    run_ready(io);
    EXPECT_EQ(events, (std::vector<std::string>{"first begins", "first ends", "second begins", "second ends"}));
    // The exception reaches the caller of the first operation, and the lock was still released, or
    // the second could not have begun.
    EXPECT_THROW(first.result().get(), std::runtime_error);
    EXPECT_EQ(second.result().get(), 42);
    EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace cedar::async
