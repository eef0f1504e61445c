/*
 * Reads the time from the system clock but waits on a steady timer, so setting the wall clock does
 * not shorten or stretch a sleep.
 */
#include "async/clock.h"

#include "async/cancelled.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

namespace cedar::async {

double RealClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> RealClock::sleep(double seconds) {
    const Executor ex = ex_ ? *ex_ : co_await asio::this_coro::executor;
    if (seconds <= 0) {
        co_await asio::post(ex, asio::use_awaitable);
        co_return;
    }
    asio::steady_timer timer(ex, std::chrono::duration_cast<asio::steady_timer::duration>(
                                      std::chrono::duration<double>(seconds)));
    // The error comes back as a value instead of being thrown, so an aborted wait can leave as
    // Cancelled.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        throw Cancelled();
    }
}

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

}  // namespace cedar::async
