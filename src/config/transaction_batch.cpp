#include "config/transaction_batch.h"

#include <cstddef>
#include <exception>
#include <optional>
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
    // Without a savepoint per body (two more statements each): a body that throws rolls the
    // whole transaction back, and the others run again without it. Bodies only write to the
    // database, so running one again does the same writes.
    std::vector<std::exception_ptr> errors(batch.size());
    std::vector<std::size_t> remaining(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) remaining[i] = i;
    try {
        for (bool committed = false; !committed && !remaining.empty();) {
            auto tx = database_.transaction(remaining.size() == 1 ? batch[remaining.front()].operation : "transaction_batch",
                                            Durability::deferred);
            std::optional<std::size_t> failed;
            for (std::size_t k = 0; k < remaining.size() && !failed; ++k) {
                try {
                    batch[remaining[k]].body(tx->cursor());
                } catch (...) {
                    errors[remaining[k]] = std::current_exception();
                    failed = k;
                }
            }
            if (failed) {
                // Rolled back by the transaction's destructor, before the next one begins.
                tx.reset();
                remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(*failed));
                continue;
            }
            tx->commit();
            committed = true;
            ++commits_;
        }
    } catch (...) {
        auto failure = std::current_exception();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!errors[i]) errors[i] = failure;
        }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (errors[i]) {
            batch[i].done.set_exception(errors[i]);
        } else {
            batch[i].done.set_value();
        }
    }
}

}  // namespace cedar::config
