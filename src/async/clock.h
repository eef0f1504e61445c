// Time, injected. Every component that reads the time or waits takes a Clock, so that tests
// drive time by hand (ManualClock) instead of sleeping.
#pragma once

#include "async/asio.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace cedar::async {

class Clock {
public:
    virtual ~Clock() = default;

    // Seconds since the Unix epoch.
    virtual double now() const = 0;

    // Completes after `seconds` (at once, on a later turn of the loop, when not positive).
    // Cancelling the awaiting operation ends the sleep early with `Cancelled`.
    virtual asio::awaitable<void> sleep(double seconds) = 0;
};

// Wall-clock time and the event loop's timers. A clock made without an executor sleeps on the
// executor of the coroutine that awaits the sleep, so one such clock serves every loop.
class RealClock final : public Clock {
public:
    RealClock() = default;
    explicit RealClock(Executor ex) : ex_(std::move(ex)) {}
    double now() const override;
    asio::awaitable<void> sleep(double seconds) override;

private:
    std::optional<Executor> ex_;
};

// The process's real clock, for components whose owner injects no clock of its own. It holds
// no state, so sharing it is safe.
Clock& real_clock();

// Time that moves only when a test says so. Sleeps fire in order of their due time (ties in
// the order they were begun) when `advance` passes it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(asio::io_context& io, double start = 0.0) : io_(io), now_(start) {}
    ~ManualClock() override;

    double now() const override { return now_; }
    asio::awaitable<void> sleep(double seconds) override;

    // Moves time forward by `seconds`. Each due sleep fires at its own due time, and the loop
    // runs every ready handler after each one, so that work started by a fired sleep (a new,
    // shorter sleep, say) happens inside the same advance. Call it from outside the loop.
    void advance(double seconds);

    // Runs every ready handler without moving time.
    void run_ready();

    std::size_t pending() const { return sleepers_.size(); }

private:
    struct Sleeper;
    using Key = std::pair<double, std::uint64_t>;

    asio::io_context& io_;
    double now_;
    std::uint64_t next_seq_ = 0;
    std::map<Key, std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace cedar::async
