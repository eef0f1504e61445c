// A one-shot wake-up that coroutines can wait on; the building block of Completion, Semaphore
// and the manual clock.
//
// Waiting honours asio's per-operation cancellation: a cancelled waiter ends with `Cancelled`
// and leaves every other waiter untouched. `wake()` releases all current and future waiters.
#pragma once

#include "async/asio.h"
#include "async/cancelled.h"

#include <boost/asio/as_tuple.hpp>

namespace cedar::async {

class Wakeup {
public:
    explicit Wakeup(Executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void wake() {
        woken_ = true;
        timer_.cancel();
    }

    bool woken() const { return woken_; }

    // The Wakeup must outlive the wait: owners keep it in shared state that the waiting
    // coroutine holds on to.
    asio::awaitable<void> wait() {
        if (woken_) {
            co_return;
        }
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!woken_) {
            throw Cancelled();
        }
    }

private:
    asio::steady_timer timer_;
    bool woken_ = false;
};

}  // namespace cedar::async
