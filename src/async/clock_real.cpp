#include "async/clock.h"

#include "async/cancelled.h"

#include <boost/asio/as_tuple.hpp>
#include <chrono>

namespace cedar::async {

double RealClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> RealClock::sleep(double seconds) {
    if (seconds <= 0) {
        co_await asio::post(ex_, asio::use_awaitable);
        co_return;
    }
    asio::steady_timer timer(ex_, std::chrono::duration_cast<asio::steady_timer::duration>(
                                      std::chrono::duration<double>(seconds)));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        throw Cancelled();
    }
}

}  // namespace cedar::async
