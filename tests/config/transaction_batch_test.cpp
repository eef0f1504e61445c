// TransactionBatch: the writes asked for on one turn share one commit; a body that fails undoes
// only its own writes and fails only its caller; a later caller gets a commit of its own.
#include "config/transaction_batch.h"

#include "config/folder_fixture.h"
#include "support/loop.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace cedar::config {
namespace {

using testing::run;
using testing::run_ready;

// The bodies write path states, so whether a body's work was kept can be read back for each path
// with stored().
class TransactionBatchTest : public testing::FolderTest {
protected:
    // Writes a row for `relpath`, then fails when asked to.
    TransactionBatch::Body write(std::string relpath, bool fail = false) {
        // The body runs on a later turn, after write() has returned, so the path and the flag are
        // captured by value.
        return [this, relpath, fail](Cursor& c) {
            // The write comes before the throw, so that a failing body leaves something to undo.
            folder()->store_currentsnapshot_state(c, relpath, fs::PathState{1, 2, 3});
            if (fail) throw std::runtime_error("refused " + relpath);
        };
    }
    bool stored(const std::string& relpath) { return folder()->find_currentsnapshot_pathstate(relpath).has_value(); }
};

TEST_F(TransactionBatchTest, callers_of_one_turn_share_a_commit_and_a_failure_stays_with_its_caller) {
    asio::io_context io;
    TransactionBatch batch(io.get_executor(), folder()->database());

    auto a = testing::tasks(io).spawn(batch.run("a", write("a")));
    // The failing body sits between two good ones, to show that neither the earlier nor the later
    // write is lost with it.
    auto b = testing::tasks(io).spawn(batch.run("b", write("b", true)));
    auto c = testing::tasks(io).spawn(batch.run("c", write("c")));
    EXPECT_FALSE(a.done()) << "the batch commits on a later turn";
    run_ready(io);
    ASSERT_TRUE(a.done() && b.done() && c.done());
    EXPECT_EQ(batch.commits(), 1u);
    EXPECT_NO_THROW(a.result().get());
    EXPECT_THROW(b.result().get(), std::runtime_error);
    EXPECT_NO_THROW(c.result().get());
    EXPECT_TRUE(stored("a"));
    EXPECT_FALSE(stored("b")) << "the failed body's write is undone";
    EXPECT_TRUE(stored("c"));

    run(io, batch.run("d", write("d")));
    EXPECT_EQ(batch.commits(), 2u);
    EXPECT_TRUE(stored("d"));
}

TEST_F(TransactionBatchTest, with_a_flush_callers_wait_for_it_and_those_asking_meanwhile_share_the_next_commit) {
    asio::io_context io;
    int flushes = 0;
    std::optional<async::Completion<void>> flushing;
    // A flush lasts until the test calls set_value(), which lets it look at the time between
    // commit and durable. The coroutine waits on its own copy, because the next flush replaces the
    // object held in flushing.
    TransactionBatch batch(io.get_executor(), folder()->database(), [&]() -> asio::awaitable<void> {
        ++flushes;
        flushing.emplace(io.get_executor());
        auto mine = *flushing;
        co_await mine.wait();
    });
    auto a = testing::tasks(io).spawn(batch.run("a", write("a")));
    run_ready(io);
    ASSERT_EQ(flushes, 1);
    EXPECT_TRUE(stored("a"));
    EXPECT_FALSE(a.done()) << "committed, not yet durable";

    auto b = testing::tasks(io).spawn(batch.run("b", write("b")));
    auto c = testing::tasks(io).spawn(batch.run("c", write("c")));
    run_ready(io);
    EXPECT_FALSE(stored("b")) << "asked while the flush runs: the next commit";
    // Ends the first flush only. That completes a, lets b and c commit together as the second
    // commit, and starts a second flush with a new completion, which the same call further down
    // then ends.
    flushing->set_value();
    run_ready(io);
    EXPECT_TRUE(a.done());
    EXPECT_EQ(batch.commits(), 2u);
    EXPECT_TRUE(stored("b") && stored("c"));
    EXPECT_FALSE(b.done() || c.done());
    flushing->set_value();
    run_ready(io);
    EXPECT_TRUE(b.done() && c.done());
    EXPECT_EQ(flushes, 2);
}

TEST_F(TransactionBatchTest, a_batch_that_cannot_begin_fails_every_caller_and_writes_nothing) {
    asio::io_context io;
    TransactionBatch batch(io.get_executor(), folder()->database());
    auto a = testing::tasks(io).spawn(batch.run("a", write("a")));
    auto b = testing::tasks(io).spawn(batch.run("b", write("b")));
    // Both callers have asked but the loop has not run yet, so the batch meets a closed database
    // when it tries to begin, and each caller gets that failure.
    folder()->close();
    run_ready(io);
    ASSERT_TRUE(a.done() && b.done());
    EXPECT_THROW(a.result().get(), ClosedDatabase);
    EXPECT_THROW(b.result().get(), ClosedDatabase);
    EXPECT_EQ(batch.commits(), 0u);
}

}  // namespace
}  // namespace cedar::config
