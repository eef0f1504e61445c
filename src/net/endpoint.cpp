#include "net/endpoint.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace cedar::net {

std::string Endpoint::describe() const {
    if (kind == Kind::unix_socket) {
        return "unix:" + path;
    }
    if (host.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", host, port);
    }
    return fmt::format("{}:{}", host, port);
}

asio::awaitable<Socket> connect(Executor ex, const Endpoint& endpoint) {
    if (endpoint.kind == Endpoint::Kind::unix_socket) {
        Socket socket(ex);
        co_await socket.async_connect(asio::local::stream_protocol::endpoint(endpoint.path), asio::use_awaitable);
        co_return socket;
    }
    asio::ip::tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                                   asio::ip::resolver_base::numeric_service, asio::use_awaitable);
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& entry : results) {
        Socket socket(ex);
        auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            boost::system::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            co_return socket;
        }
        last = ec;
    }
    throw boost::system::system_error(last, "connect to " + endpoint.describe());
}

}  // namespace cedar::net
