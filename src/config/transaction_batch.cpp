#include "config/transaction_batch.h"

#include "async/cancelled.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

namespace cedar::config {

namespace {

template <class Batch>
void complete(Batch& batch, const std::vector<std::exception_ptr>& errors) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (errors[i]) {
            batch[i].done.set_exception(errors[i]);
        } else {
            batch[i].done.set_value();
        }
    }
}

}  // namespace

TransactionBatch::TransactionBatch(async::Executor ex, LockableDatabase& database, AfterCommit after_commit)
    : ex_(ex), database_(database), after_commit_(std::move(after_commit)), tasks_(ex, {}, "transaction-batch") {}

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
        auto errors = commit_batch(batch);
        const bool any_committed = std::any_of(errors.begin(), errors.end(), [](const auto& e) { return !e; });
        if (after_commit_ && any_committed) {
            std::exception_ptr failure;
            try {
                co_await after_commit_();
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                for (auto& error : errors) {
                    if (!error) error = failure;
                }
                if (async::is_cancellation(failure)) {
                    // Stopped: nobody is left waiting, neither this batch nor the next.
                    complete(batch, errors);
                    for (auto& entry : std::exchange(pending_, {})) entry.done.set_exception(failure);
                    driving_ = false;
                    std::rethrow_exception(failure);
                }
            }
        }
        complete(batch, errors);
    }
    driving_ = false;
}

std::vector<std::exception_ptr> TransactionBatch::commit_batch(std::vector<Pending>& batch) {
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
    return errors;
}

}  // namespace cedar::config
