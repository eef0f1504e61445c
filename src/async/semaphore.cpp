#include "async/semaphore.h"

#include "async/wakeup.h"

#include <algorithm>

namespace cedar::async {

struct Semaphore::Waiter {
    explicit Waiter(Executor ex) : wakeup(std::move(ex)) {}
    Wakeup wakeup;
};

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
    if (available_ > 0 && queue_.empty()) {
        --available_;
        co_return Permit(this);
    }
    auto waiter = std::make_shared<Waiter>(ex_);
    queue_.push_back(waiter);
    try {
        co_await waiter->wakeup.wait();
    } catch (...) {
        // A waiter that was handed the slot has already left the queue; it owns the slot
        // and must pass it on, because its caller will never see the permit.
        if (waiter->wakeup.woken()) {
            release_slot();
        } else {
            queue_.erase(std::find(queue_.begin(), queue_.end(), waiter));
        }
        throw;
    }
    co_return Permit(this);
}

void Semaphore::release_slot() {
    if (queue_.empty()) {
        ++available_;
        return;
    }
    // The slot passes straight to the first waiter so that nobody can overtake it.
    auto next = queue_.front();
    queue_.pop_front();
    next->wakeup.wake();
}

}  // namespace cedar::async
