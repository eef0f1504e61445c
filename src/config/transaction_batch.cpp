#include "config/transaction_batch.h"

#include <exception>
#include <utility>

namespace cedar::config {

TransactionBatch::TransactionBatch(async::Executor ex, LockableDatabase& database)
    : ex_(ex), database_(database), tasks_(ex, {}, "transaction-batch") {}

asio::awaitable<void> TransactionBatch::run(std::string_view operation, Body body) {
    async::Completion<void> done(ex_);
    pending_.push_back({std::string(operation), std::move(body), done});
    if (!driving_) {
        driving_ = true;
        tasks_.spawn(drive());
    }
    co_await done.wait();
}

asio::awaitable<void> TransactionBatch::drive() {
    // Everything that is ready to run on this turn may still ask, and share the first commit.
    try {
        co_await asio::post(ex_, asio::use_awaitable);
    } catch (...) {
        // Stopped before the batch ran: its callers must not wait for ever.
        for (auto& entry : std::exchange(pending_, {})) entry.done.set_exception(std::current_exception());
        driving_ = false;
        throw;
    }
    while (!pending_.empty()) {
        auto batch = std::exchange(pending_, {});
        commit_batch(batch);
    }
    driving_ = false;
}

void TransactionBatch::commit_batch(std::vector<Pending>& batch) {
    std::vector<std::exception_ptr> errors(batch.size());
    try {
        auto tx = database_.transaction(batch.size() == 1 ? batch.front().operation : "transaction_batch",
                                        Durability::deferred);
        auto& cursor = tx->cursor();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            cursor.execute("SAVEPOINT batch_entry");
            try {
                batch[i].body(cursor);
            } catch (...) {
                errors[i] = std::current_exception();
                cursor.execute("ROLLBACK TO batch_entry");
            }
            cursor.execute("RELEASE batch_entry");
        }
        tx->commit();
    } catch (...) {
        auto failure = std::current_exception();
        for (auto& entry : batch) entry.done.set_exception(failure);
        return;
    }
    ++commits_;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (errors[i]) {
            batch[i].done.set_exception(errors[i]);
        } else {
            batch[i].done.set_value();
        }
    }
}

}  // namespace cedar::config
