// TransactionBatch: one transaction for the small writes that many callers ask for at about the
// same time.
//
// A folder commits a transaction per recorded step of every file; with thousands of files in
// flight, the cost of beginning and committing (locks, the write-ahead log's frames) is most of
// the database's work. Here the writes asked for on one turn of the loop share one deferred
// transaction (config/database.h), begun on a later turn: the machines whose answers arrived
// together (a batch of flushes, a batch of links) record their steps in one commit. A body
// that throws undoes only its own writes and fails only its caller: the transaction is rolled
// back and begun again without it, so a body must do nothing but its writes to the database
// (it may run more than once). A begin or commit that fails fails every caller of the batch
// that has not failed on its own.
//
// A caller's write has committed (and survives a killed process) when the awaited call
// returns; it survives a power loss once made durable (GroupFlush), as any deferred commit.
// A batch given `after_commit` (the flush that makes its commits durable) completes its callers
// only once that has run after their commit, and the writes asked for while it runs share the
// next commit: a group commit, one transaction and one flush for all who ask meanwhile.
// Runs on the loop thread; the transaction itself blocks the loop while it runs.
#pragma once

#include "async/asio.h"
#include "async/completion.h"
#include "async/task_group.h"
#include "config/database.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cedar::config {

class TransactionBatch {
public:
    using Body = std::function<void(Cursor&)>;
    using AfterCommit = std::function<asio::awaitable<void>()>;

    TransactionBatch(async::Executor ex, LockableDatabase& database, AfterCommit after_commit = {});
    TransactionBatch(const TransactionBatch&) = delete;
    TransactionBatch& operator=(const TransactionBatch&) = delete;

    // Runs `body` in the next shared transaction and completes once that has committed, or
    // with the body's own exception. `operation` names the body in a failure.
    asio::awaitable<void> run(std::string_view operation, Body body);

    // How many shared transactions have committed.
    std::size_t commits() const { return commits_; }

private:
    struct Pending {
        std::string operation;
        Body body;
        async::Completion<void> done;
    };
    asio::awaitable<void> drive();
    // Each body's own failure, or the commit's for all; completes nobody.
    std::vector<std::exception_ptr> commit_batch(std::vector<Pending>& batch);

    async::Executor ex_;
    LockableDatabase& database_;
    AfterCommit after_commit_;
    std::vector<Pending> pending_;
    bool driving_ = false;
    std::size_t commits_ = 0;
    async::TaskGroup tasks_;
};

}  // namespace cedar::config
