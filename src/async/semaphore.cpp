#include "async/semaphore.h"

#include "async/wakeup.h"

#include <algorithm>

namespace cedar::async {

struct Semaphore::Waiter {
    explicit Waiter(Executor ex) : wakeup(std::move(ex)) {}
    Wakeup wakeup;
};

struct Semaphore::State {
    State(Executor executor, std::size_t slots) : ex(std::move(executor)), available(slots) {}
    Executor ex;
    std::size_t available;
    std::deque<std::shared_ptr<Waiter>> queue;
};

Semaphore::Semaphore(Executor ex, std::size_t slots) : state_(std::make_shared<State>(std::move(ex), slots)) {}

Semaphore::~Semaphore() = default;

std::size_t Semaphore::available() const { return state_->available; }

std::size_t Semaphore::waiting() const { return state_->queue.size(); }

asio::awaitable<Semaphore::Permit> Semaphore::acquire_from(std::shared_ptr<State> state) {
    if (state->available > 0 && state->queue.empty()) {
        --state->available;
        co_return Permit(state);
    }
    auto waiter = std::make_shared<Waiter>(state->ex);
    state->queue.push_back(waiter);
    try {
        co_await waiter->wakeup.wait();
    } catch (...) {
        // A waiter that was handed the slot has already left the queue; it owns the slot
        // and must pass it on, because its caller will never see the permit.
        if (waiter->wakeup.woken()) {
            release_slot(*state);
        } else {
            state->queue.erase(std::find(state->queue.begin(), state->queue.end(), waiter));
        }
        throw;
    }
    co_return Permit(state);
}

void Semaphore::release_slot(State& state) {
    if (state.queue.empty()) {
        ++state.available;
        return;
    }
    // The slot passes straight to the first waiter so that nobody can overtake it.
    auto next = state.queue.front();
    state.queue.pop_front();
    next->wakeup.wake();
}

}  // namespace cedar::async
