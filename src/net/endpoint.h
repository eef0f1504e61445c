// Where an HTTP server listens or an HTTP client connects: a TCP host and port, or a UNIX
// socket path. Both sides use one generic stream socket type so that servers and clients
// work the same over either transport.
#pragma once

#include "async/asio.h"

#include <boost/asio/generic/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace cedar::net {

using async::Executor;
using Socket = asio::generic::stream_protocol::socket;

struct Endpoint {
    enum class Kind { tcp, unix_socket };

    Kind kind = Kind::tcp;
    std::string host;        // tcp: a host name or numeric address
    std::uint16_t port = 0;  // tcp: 0 when listening means "any free port"
    std::string path;        // unix_socket

    static Endpoint tcp(std::string host, std::uint16_t port) {
        return Endpoint{Kind::tcp, std::move(host), port, {}};
    }
    static Endpoint unix_socket(std::string path) { return Endpoint{Kind::unix_socket, {}, 0, std::move(path)}; }

    // "127.0.0.1:8080", "[::1]:8080" or "unix:/path", for messages and Host headers.
    std::string describe() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Opens a stream connected to `endpoint`, trying each resolved address of a TCP host in turn.
// Failures (refused, unreachable, no such socket) are thrown as boost::system::system_error;
// so is running out of `timeout` (asio::error::timed_out), which bounds the name lookup and
// each connection attempt. A zero timeout waits as long as the system does.
asio::awaitable<Socket> connect(Executor ex, const Endpoint& endpoint,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());

}  // namespace cedar::net
