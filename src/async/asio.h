// The one spelling of Asio used across the code base. Every asynchronous operation is an
// `asio::awaitable<T>` coroutine running on the single event-loop thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace cedar::async {

using Executor = asio::any_io_executor;

}  // namespace cedar::async
