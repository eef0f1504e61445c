#include "grove/flush_worker.h"

#include "async/completion.h"

#include <exception>
#include <utility>

namespace cedar::grove {

FlushWorker::FlushWorker(async::Executor loop, std::size_t threads) : loop_(std::move(loop)), pool_(threads) {}

FlushWorker::~FlushWorker() { join(); }

asio::awaitable<void> FlushWorker::run(std::function<void()> job) {
    async::Completion<void> done(loop_);
    // Counts as the loop's work until the outcome is back: a loop that waits only for a flush
    // has not run out of work.
    auto loop = asio::prefer(loop_, asio::execution::outstanding_work.tracked);
    asio::post(pool_, [job = std::move(job), done, loop = std::move(loop)]() mutable {
        std::exception_ptr error;
        try {
            job();
        } catch (...) {
            error = std::current_exception();
        }
        // The outcome is handed back on the loop, the only thread that touches a Completion.
        asio::post(loop, [done, error]() mutable {
            if (error) {
                done.set_exception(error);
            } else {
                done.set_value();
            }
        });
    });
    co_await done.wait();
}

void FlushWorker::start(std::function<void()> job) {
    asio::post(pool_, [job = std::move(job)]() {
        try {
            job();
        } catch (...) {
            // A hint that failed: whatever it was for is still made durable (and its failure
            // reported) by the flush that follows it.
        }
    });
}

void FlushWorker::join() {
    if (!joined_) {
        joined_ = true;
        pool_.join();
    }
}

}  // namespace cedar::grove
