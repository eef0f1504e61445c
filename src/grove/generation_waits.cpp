/*
 * Parks a request until a directory's generation differs from the one its client knows, or its
 * time is up. A waiter sleeps on a timer registered under the storage index; notify cancels that
 * timer, and the waiter then reads the generation itself to decide whether to answer or sleep
 * again.
 */
#include "grove/generation_waits.h"

#include "async/cancelled.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace cedar::grove {

struct GenerationWaits::Waiter {
    asio::steady_timer* timer;
};

asio::awaitable<std::optional<std::int64_t>> GenerationWaits::wait(std::string storage_index, std::int64_t known,
                                                                   std::chrono::milliseconds timeout,
                                                                   Current current) {
    auto generation = co_await current();
    if (!generation || *generation != known || timeout.count() <= 0) co_return generation;
    if (waiting_ >= max_waiting_) co_return known;

    asio::steady_timer timer(ex_);
    Waiter waiter{&timer};
    auto& list = waiters_[storage_index];
    // List iterators stay valid while other waiters come and go, so Forget can later remove
    // exactly this entry.
    auto self = list.insert(list.end(), &waiter);
    ++waiting_;
    // However the wait ends (a change, the timeout, a cancellation), the waiter goes.
    struct Forget {
        GenerationWaits& waits;
        const std::string& storage_index;
        std::list<Waiter*>::iterator self;
        ~Forget() {
            --waits.waiting_;
            auto found = waits.waiters_.find(storage_index);
            found->second.erase(self);
            if (found->second.empty()) waits.waiters_.erase(found);
        }
    } forget{*this, storage_index, self};

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return known;
        // Sleeps to the next recheck but never past the deadline: a timeout of 5 s gives sleeps of
        // 2, 2 and 1 s.
        timer.expires_at(std::min(deadline, now + recheck_interval));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A notification cancels the timer too; only the request's own cancellation ends the
        // wait without an answer.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw async::Cancelled();
        generation = co_await current();
        if (!generation || *generation != known) co_return generation;
    }
}

void GenerationWaits::notify(const std::string& storage_index, std::int64_t generation) {
    (void)generation;  // each waiter reads the generation again, and compares with its own
    auto found = waiters_.find(storage_index);
    if (found == waiters_.end()) return;
    // cancel only queues the waiters' resumption, so none of them leaves this list while the loop
    // walks it.
    for (auto* waiter : found->second) waiter->timer->cancel();
}

}  // namespace cedar::grove
