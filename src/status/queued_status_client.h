// QueuedStatusClient: an `IStatusClient` for a connection that writes one message at a time.
//
// The status service hands out messages without waiting, but a WebSocket takes one write at a
// time and each write takes a while. This client keeps the messages in a queue and sends them,
// in order, from one writer coroutine in its own task group. The transport supplies only the
// write of one text frame.
//
// When a write fails, the messages still queued are dropped, `on_failure` receives the
// failure's text (the transport points it at `EventsWebSocketStatusService::client_send_failed`
// and ends the connection), and every later `send_text` throws with that same text. A
// cancelled write is not a failure.
//
// Runs on the loop thread. The owner keeps the client alive until `stop()` has completed;
// `stop()` drops what is queued, cancels a write in progress and waits for the writer.
#pragma once

#include "async/asio.h"
#include "async/task_group.h"
#include "status/status_client.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace cedar::status {

class QueuedStatusClient final : public IStatusClient {
public:
    using Write = std::function<asio::awaitable<void>(std::string message)>;
    using FailureSink = std::function<void(const std::string& description)>;

    QueuedStatusClient(async::Executor ex, Write write, FailureSink on_failure);
    QueuedStatusClient(const QueuedStatusClient&) = delete;
    QueuedStatusClient& operator=(const QueuedStatusClient&) = delete;

    // Queues `message` and starts the writer if it is idle. Throws std::runtime_error once a
    // write has failed or the client has been stopped.
    void send_text(std::string message) override;

    asio::awaitable<void> stop();

    // Messages waiting behind the one being written.
    std::size_t queued() const { return queue_.size(); }
    bool writing() const { return writing_; }

private:
    asio::awaitable<void> write_queued();

    Write write_;
    FailureSink on_failure_;
    std::deque<std::string> queue_;
    bool writing_ = false;
    std::optional<std::string> refusal_;  // why send_text throws, once it does
    async::TaskGroup tasks_;
};

}  // namespace cedar::status
