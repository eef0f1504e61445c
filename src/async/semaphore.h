// Semaphore (counting, first come first served) and AsyncLock (a semaphore of one).
//
// `acquire()` completes with a Permit that gives the slot back when destroyed. Waiters are
// served strictly in the order in which they asked. A waiter whose wait is cancelled leaves
// the queue and never ends up holding a slot. Both objects must outlive their permits.
#pragma once

#include "async/asio.h"

#include <cstddef>
#include <deque>
#include <memory>

namespace cedar::async {

class Semaphore {
public:
    class Permit {
    public:
        Permit() = default;
        explicit Permit(Semaphore* owner) : owner_(owner) {}
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }

        // Gives the slot back early; the permit then holds nothing.
        void release() {
            if (owner_ != nullptr) {
                std::exchange(owner_, nullptr)->release_slot();
            }
        }
        bool holds() const { return owner_ != nullptr; }

    private:
        Semaphore* owner_ = nullptr;
    };

    Semaphore(Executor ex, std::size_t slots) : ex_(std::move(ex)), available_(slots) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    asio::awaitable<Permit> acquire();

    std::size_t available() const { return available_; }
    std::size_t waiting() const { return queue_.size(); }

private:
    struct Waiter;
    void release_slot();

    Executor ex_;
    std::size_t available_;
    std::deque<std::shared_ptr<Waiter>> queue_;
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
