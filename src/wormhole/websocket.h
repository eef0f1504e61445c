// A client WebSocket that carries text messages, on Boost.Beast (kept out of this header).
//
// One read and one write may be outstanding at a time, and a read should always be pending:
// pings from the server are answered only while one is. Failures are WormholeErrors whose
// text names the server. `abort()` drops the connection at once from outside any operation;
// every pending operation then fails. Runs on the loop thread.
#pragma once

#include "async/asio.h"

#include <memory>
#include <optional>
#include <string>

namespace cedar::wormhole {

class WebSocketClient {
public:
    explicit WebSocketClient(async::Executor ex);
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Connects to a "ws://HOST[:PORT]/PATH" URL and completes the opening handshake, all
    // within `timeout` seconds, which also bounds the closing handshake later.
    asio::awaitable<void> connect(const std::string& url, double timeout);

    // The next message, or nothing once the server closed the connection cleanly.
    asio::awaitable<std::optional<std::string>> read();

    asio::awaitable<void> write(std::string text);

    // Sends a close frame and waits for the server's; a pending read then ends with nothing.
    asio::awaitable<void> close();

    void abort();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace cedar::wormhole
