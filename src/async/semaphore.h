// Semaphore (counting, first come first served) and AsyncLock (a semaphore of one).
//
// `acquire()` completes with a Permit that gives the slot back when destroyed. Waiters are
// served strictly in the order in which they asked. A waiter whose wait is cancelled leaves
// the queue and never ends up holding a slot. A permit may outlive its semaphore (a coroutine
// still unwinding when the owner is gone): giving its slot back then changes nothing.
#pragma once

#include "async/asio.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace cedar::async {

class Semaphore {
    struct State;

public:
    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<State> owner) : owner_(std::move(owner)) {}
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::move(other.owner_);
            }
            return *this;
        }
        ~Permit() { release(); }

        // Gives the slot back early; the permit then holds nothing.
        void release() {
            if (owner_) {
                release_slot(*std::exchange(owner_, nullptr));
            }
        }
        bool holds() const { return owner_ != nullptr; }

    private:
        // The semaphore's state, shared so that a permit never points into a destroyed one.
        std::shared_ptr<State> owner_;
    };

    Semaphore(Executor ex, std::size_t slots);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    asio::awaitable<Permit> acquire() { return acquire_from(state_); }

    std::size_t available() const;
    std::size_t waiting() const;

private:
    struct Waiter;

    // A static coroutine: the frame holds the state, not the Semaphore, which may be gone by
    // the time a waiter is woken or cancelled.
    static asio::awaitable<Permit> acquire_from(std::shared_ptr<State> state);
    static void release_slot(State& state);

    std::shared_ptr<State> state_;
};

class AsyncLock {
public:
    using Guard = Semaphore::Permit;

    explicit AsyncLock(Executor ex) : slots_(std::move(ex), 1) {}

    asio::awaitable<Guard> acquire() { return slots_.acquire(); }
    bool locked() const { return slots_.available() == 0; }
    std::size_t waiting() const { return slots_.waiting(); }

private:
    Semaphore slots_;
};

// Runs `operation` (a callable returning an awaitable) while holding `lock`; calls made
// through the same lock never overlap and run in the order they were made. The lock is
// released when the operation finishes, also when it fails; the caller gets its result.
template <class Operation>
auto exclusively(AsyncLock& lock, Operation operation) -> decltype(operation()) {
    auto guard = co_await lock.acquire();
    co_return co_await operation();
}

}  // namespace cedar::async
