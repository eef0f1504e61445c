// WebSocket: one connection carrying messages both ways, opened as a client (`connect`) or
// accepted by a server on a connection whose HTTP upgrade request was already read (`accept`).
// Used by the daemon's status stream, the `status` command and the Magic Wormhole client.
//
// The connection runs three coroutines of its own, owned by it: a reader that always waits for
// the next frame (so pings, pongs and the peer's close are handled whether or not the owner is
// receiving), one writer that sends queued messages in order, and a keep-alive that pings the
// peer and drops it once it stays silent. The owner therefore never waits to send: `send`
// queues and returns, and a peer that does not keep up is dropped once its queue passes a cap.
//
// How a connection ends: the owner's `close` (closing handshake), the peer's close frame, or a
// failure (I/O error, dead peer, oversized message, full queue, `abort`). After that `send`
// fails and `receive` hands out what had arrived, then nothing (clean close) or the failure.
//
// Coroutines take their arguments by value, so callers may pass temporaries.
//
// Runs on the loop thread. The owner must `co_await close()` or `co_await stop()` before it
// destroys the object, which then has no coroutine left running; `stop` is always safe.
#pragma once

#include "async/asio.h"
#include "async/clock.h"
#include "async/task_group.h"
#include "net/endpoint.h"
#include "net/http.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace cedar::net {

// The failures of a WebSocket. `what()` is a sentence naming the peer; callers that phrase
// their own messages use `kind()` and `detail()`.
class WebSocketError : public std::runtime_error {
public:
    enum class Kind {
        invalid_url,  // not a ws:// URL
        unreachable,  // the name did not resolve or the connection was refused
        refused,      // the server did not agree to the upgrade (`http_status()` says why)
        timed_out,    // no handshake in time, or the peer stopped answering pings
        dropped,      // `abort()` or `stop()`
        lost,         // the connection broke, or the peer broke the protocol
        too_big,      // the peer sent a message over the size cap
        overflow,     // more bytes waited to be sent, or to be received, than the cap allows
        closed,       // sending on a connection that has ended or is closing
    };

    WebSocketError(Kind kind, std::string detail, std::string message, unsigned http_status = 0)
        : std::runtime_error(std::move(message)), kind_(kind), detail_(std::move(detail)), http_status_(http_status) {}

    Kind kind() const { return kind_; }
    // The cause without the peer's name ("Connection refused", "401 Unauthorized").
    const std::string& detail() const { return detail_; }
    // The status of a refused upgrade, or 0.
    unsigned http_status() const { return http_status_; }

private:
    Kind kind_;
    std::string detail_;
    unsigned http_status_;
};

// Close status codes of RFC 6455 that callers name; applications use 4000-4999.
inline constexpr std::uint16_t close_normal = 1000;
inline constexpr std::uint16_t close_going_away = 1001;
inline constexpr std::uint16_t close_too_big = 1009;

struct WebSocketClose {
    std::uint16_t code = 0;  // 0 when the close frame carried no code
    std::string reason;

    friend bool operator==(const WebSocketClose&, const WebSocketClose&) = default;
};

struct WebSocketOptions {
    // Incoming messages larger than this close the connection with code 1009.
    std::size_t max_message_size = 1 << 20;
    // Bytes allowed to wait in each direction: messages queued by `send` and not yet written,
    // and received messages not yet taken by `receive`. Passing it drops the connection.
    std::size_t max_queued_bytes = 4 << 20;
    // A ping goes out every `ping_interval` seconds; a peer from which nothing at all arrived
    // in the interval after a ping is taken for dead. Zero sends no pings.
    double ping_interval = 30.0;
    // Bounds, in seconds, for opening (resolve, connect and handshake) and for the closing
    // handshake; when one passes the connection is dropped.
    double handshake_timeout = 30.0;
    double close_timeout = 10.0;
    // The "Server" header of a server's handshake answer, the "User-Agent" of a client's.
    std::string agent_name;
    // The time source for all of the above; never null. Must outlive the socket.
    async::Clock* clock = &async::real_clock();
};

// The HTTP upgrade request as the server read it.
struct WebSocketUpgrade {
    std::string method = "GET";
    std::string target;
    Headers headers;
    // Bytes the client sent after the request head, already read from the socket.
    std::string buffered;
};

// Whether the headers ask to upgrade the connection to a WebSocket.
bool is_websocket_upgrade(const Headers& headers);

class WebSocket {
public:
    explicit WebSocket(Executor ex, WebSocketOptions options = {});
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Client side: connects to "ws://HOST[:PORT]/PATH[?QUERY]" and completes the opening
    // handshake, sending `headers` with the request (an "Authorization", say).
    asio::awaitable<void> connect(std::string url, Headers headers = {});
    // The same to a TCP or UNIX-socket endpoint; `target` is the request target ("/v1/status").
    asio::awaitable<void> connect(Endpoint endpoint, std::string target, Headers headers = {});

    // Server side: completes the opening handshake on `socket`, from which `upgrade` (checked
    // by the caller: path, authorization) was the last thing read.
    asio::awaitable<void> accept(Socket socket, WebSocketUpgrade upgrade);

    // Queues a text message. Fails with WebSocketError once the connection ended or is
    // closing, and when the queue would pass `max_queued_bytes`, which also drops the connection.
    void send(std::string text);

    // The next received message (binary ones too, as their bytes). Nothing once the
    // connection closed cleanly and every message was taken; the failure if it did not.
    asio::awaitable<std::optional<std::string>> receive();

    // Sends what is queued, then a close frame with `code` and `reason`, and waits for the
    // peer's close frame (at most `close_timeout`) and for the connection's coroutines.
    // Never fails; on a connection that already ended it only waits.
    asio::awaitable<void> close(std::uint16_t code = close_normal, std::string reason = {});

    // Drops the connection at once (also while connecting); pending operations fail.
    void abort();
    // abort(), then waits until the connection's coroutines have ended.
    asio::awaitable<void> stop();
    // Completes when the connection has ended and its coroutines with it.
    asio::awaitable<void> wait_closed();

    bool is_open() const;
    // The close frame the peer sent (a close it started, or its answer to ours).
    std::optional<WebSocketClose> peer_close() const;
    // The failure the connection ended with, if it ended with one.
    std::exception_ptr failure() const;
    std::size_t queued_bytes() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    async::TaskGroup tasks_;
};

}  // namespace cedar::net
