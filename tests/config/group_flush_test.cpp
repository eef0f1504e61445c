// GroupFlush: callers of one turn share one flush, a failure reaches every caller it served, a
// later caller gets a flush of its own; a deferred transaction of a folder database commits with
// synchronous=NORMAL and leaves the connection at FULL.
#include "config/group_flush.h"

#include "config/folder_fixture.h"
#include "support/loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <system_error>
#include <thread>

namespace cedar::config {
namespace {

using testing::run;
using testing::run_ready;

TEST(GroupFlush, callers_of_one_turn_share_a_flush_and_its_failure) {
    asio::io_context io;
    int error = EIO;
    Offload on_loop;
    GroupFlush flush(io.get_executor(), on_loop, [&] { return error; });

    // Both ask before the loop runs again, as machines whose answers arrived together do.
    auto first = testing::tasks(io).spawn(flush.flush());
    auto second = testing::tasks(io).spawn(flush.flush());
    EXPECT_FALSE(first.done());
    run_ready(io);
    ASSERT_TRUE(first.done() && second.done());
    EXPECT_EQ(flush.flushes(), 1u);
    EXPECT_THROW(first.result().get(), std::system_error);
    EXPECT_THROW(second.result().get(), std::system_error);

    error = 0;
    run(io, flush.flush());
    EXPECT_EQ(flush.flushes(), 2u);
}

TEST(Offload, runs_a_job_on_the_loop_until_the_worker_starts_then_beside_it_with_its_failure_brought_back) {
    asio::io_context io;
    Offload offload;
    const auto loop_thread = std::this_thread::get_id();
    auto ran_on = std::make_shared<std::thread::id>();
    run(io, offload.run([ran_on] { *ran_on = std::this_thread::get_id(); }));
    EXPECT_EQ(*ran_on, loop_thread);

    offload.start_worker();
    run(io, offload.run([ran_on] { *ran_on = std::this_thread::get_id(); }));
    EXPECT_NE(*ran_on, loop_thread);
    EXPECT_THROW(run(io, offload.run([] { throw std::runtime_error("disk gone"); })), std::runtime_error);

    // Callers that ask while a flush runs on the worker wait for the next one.
    std::atomic<int> flushes{0};
    std::atomic<bool> release{false};
    GroupFlush flush(io.get_executor(), offload, [&] {
        ++flushes;
        while (!release) std::this_thread::yield();
        return 0;
    });
    auto first = testing::tasks(io).spawn(flush.flush());
    ASSERT_TRUE(testing::until(io, [&] { return flushes == 1; }));
    auto second = testing::tasks(io).spawn(flush.flush());
    auto third = testing::tasks(io).spawn(flush.flush());
    release = true;
    ASSERT_TRUE(testing::until(io, [&] { return first.done() && second.done() && third.done(); }));
    EXPECT_EQ(flushes, 2);
}

class GroupFlushFolderTest : public testing::FolderTest {};

TEST_F(GroupFlushFolderTest, a_deferred_transaction_alone_commits_without_waiting_for_the_disk) {
    asio::io_context io;
    auto config = folder();
    auto synchronous = [](Cursor& c) {
        auto statement = c.prepare("PRAGMA synchronous");
        statement.step();
        return statement.int64(0);
    };
    constexpr std::int64_t normal = 1, full = 2;
    EXPECT_EQ(config->database().with_cursor("deferred", synchronous, Durability::deferred), normal);
    // The connection is back to durable commits afterwards, also after a deferred one failed.
    EXPECT_EQ(config->database().with_cursor("full", synchronous), full);
    EXPECT_THROW(config->database().with_cursor(
                     "failing", [](Cursor&) -> int { throw std::runtime_error("x"); }, Durability::deferred),
                 std::runtime_error);
    EXPECT_EQ(config->database().with_cursor("full", synchronous), full);

    config->store_currentsnapshot_state("a", fs::PathState{1, 2, 3}, Durability::deferred);
    run(io, config->make_durable());
    EXPECT_EQ(config->find_currentsnapshot_pathstate("a"), (fs::PathState{1, 2, 3}));
}

}  // namespace
}  // namespace cedar::config
