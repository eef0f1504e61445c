#include "async/cooperator.h"

#include "async/cancelled.h"

#include <chrono>

namespace cedar::async {

asio::awaitable<void> Cooperator::run(Step step) {
    using clock = std::chrono::steady_clock;
    const auto budget = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(slice_seconds_));
    while (true) {
        // Every run starts on a later turn of the loop, so a caller never does a slice of
        // work inside its own turn.
        co_await asio::post(ex_, asio::use_awaitable);
        if (stopped_) {
            throw Cancelled();
        }
        const auto slice_end = clock::now() + budget;
        do {
            if (!step()) {
                co_return;
            }
        } while (clock::now() < slice_end);
    }
}

}  // namespace cedar::async
