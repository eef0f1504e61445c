/*
 * Keeps pending sleeps in a map ordered by due time, so that advance can step from one to the
 * next.
 */
#include "async/clock.h"

#include "async/wakeup.h"

#include <cassert>

namespace cedar::async {

struct ManualClock::Sleeper {
    explicit Sleeper(Executor ex) : wakeup(std::move(ex)) {}
    Wakeup wakeup;
};

ManualClock::~ManualClock() = default;

asio::awaitable<void> ManualClock::sleep(double seconds) {
    if (seconds <= 0) {
        co_await asio::post(io_.get_executor(), asio::use_awaitable);
        co_return;
    }
    Key key{now_ + seconds, next_seq_++};
    auto sleeper = std::make_shared<Sleeper>(io_.get_executor());
    sleepers_.emplace(key, sleeper);
    try {
        co_await sleeper->wakeup.wait();
    } catch (...) {
        // If advance has already extracted this entry, the erase finds nothing.
        sleepers_.erase(key);
        throw;
    }
}

void ManualClock::run_ready() {
    assert(!io_.get_executor().running_in_this_thread());
    // Once the loop has run out of work it is stopped, and poll would run nothing.
    io_.restart();
    io_.poll();
}

void ManualClock::advance(double seconds) {
    const double target = now_ + seconds;
    run_ready();
    // From time 0, advance(5) wakes a sleep due at 3; a 1-second sleep begun then is due at 4 and
    // fires too.
    while (!sleepers_.empty() && sleepers_.begin()->first.first <= target) {
        auto node = sleepers_.extract(sleepers_.begin());
        now_ = std::max(now_, node.key().first);
        node.mapped()->wakeup.wake();
        run_ready();
    }
    now_ = target;
    run_ready();
}

}  // namespace cedar::async
