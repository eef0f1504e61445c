// Time limits on single socket operations, shared by the HTTP server and client (included by
// their .cpp files only).
//
// A limit applies to one operation (one read, one write, one connect), not to a whole message:
// a large body that keeps moving is never cut, while a peer that stops sending or reading is
// given up on after the limit.
#pragma once

#include "async/asio.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <tuple>
#include <utility>
#include <variant>

namespace cedar::net {

// A duration of zero means "no limit".
using Timeout = std::chrono::milliseconds;

// Runs `operation`, an awaitable made with `asio::as_tuple(asio::use_awaitable)` whose first
// element is the error code. When `limit` passes first, the operation is cancelled and the
// result carries asio::error::timed_out (the other elements default-constructed). A
// cancellation from outside still ends it with operation_aborted, never with timed_out.
template <class... Rest>
asio::awaitable<std::tuple<boost::system::error_code, Rest...>> with_timeout(
    asio::awaitable<std::tuple<boost::system::error_code, Rest...>> operation, Timeout limit) {
    using namespace asio::experimental::awaitable_operators;
    if (limit == Timeout::zero()) {
        co_return co_await std::move(operation);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(operation) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0) {
        co_return std::get<0>(std::move(outcome));
    }
    auto [timer_error] = std::get<1>(outcome);
    co_return std::tuple<boost::system::error_code, Rest...>(
        timer_error ? boost::system::error_code(asio::error::operation_aborted)
                    : boost::system::error_code(asio::error::timed_out),
        Rest{}...);
}

}  // namespace cedar::net
