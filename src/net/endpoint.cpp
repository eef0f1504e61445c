/*
 * Formats endpoints as text and opens client connections over UNIX sockets or TCP. A socket path
 * is connected directly, while a host is resolved first and its addresses are tried in order until
 * one accepts. Each wait gets the full timeout, so a lookup and three addresses at 5 seconds each
 * can take 20 seconds in total.
 */
#include "net/endpoint.h"

#include "net/timeout.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace cedar::net {

std::string Endpoint::describe() const {
    if (kind == Kind::unix_socket) {
        return "unix:" + path;
    }
    // A colon in the host means a numeric IPv6 address, which needs brackets to keep its colons
    // apart from the one before the port.
    if (host.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", host, port);
    }
    return fmt::format("{}:{}", host, port);
}

asio::awaitable<Socket> connect(Executor ex, const Endpoint& endpoint, std::chrono::milliseconds timeout) {
    if (endpoint.kind == Endpoint::Kind::unix_socket) {
        Socket socket(ex);
        auto [ec] = co_await with_timeout(
            socket.async_connect(asio::local::stream_protocol::endpoint(endpoint.path),
                                 asio::as_tuple(asio::use_awaitable)),
            timeout);
        if (ec) {
            throw boost::system::system_error(ec, "connect to " + endpoint.describe());
        }
        co_return socket;
    }
    asio::ip::tcp::resolver resolver(ex);
    auto [resolve_error, results] = co_await with_timeout(
        resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), asio::ip::resolver_base::numeric_service,
                               asio::as_tuple(asio::use_awaitable)),
        timeout);
    if (resolve_error) {
        throw boost::system::system_error(resolve_error, "resolve " + endpoint.describe());
    }
    // Stays in place only if the lookup succeeds with an empty list; otherwise the last failed
    // attempt overwrites it.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& entry : results) {
        Socket socket(ex);
        auto [ec] = co_await with_timeout(socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable)),
                                          timeout);
        if (!ec) {
            // A failure to set the option is ignored, since the connection works without it.
            boost::system::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            co_return socket;
        }
        // A cancelled attempt ends the whole call instead of moving on to the next address.
        if (ec == asio::error::operation_aborted) {
            throw boost::system::system_error(ec, "connect to " + endpoint.describe());
        }
        last = ec;
    }
    throw boost::system::system_error(last, "connect to " + endpoint.describe());
}

}  // namespace cedar::net
