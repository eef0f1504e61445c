#include "daemon/api/status_stream.h"

#include "async/cancelled.h"
#include "net/websocket.h"
#include "status/status_client.h"

#include <memory>
#include <string>
#include <utility>

namespace cedar::daemon {

namespace {

// One WebSocket as the status service sees it. Sending only queues (the WebSocket's writer
// does the rest), so the status service never waits for this client.
class WebSocketStatusClient final : public status::IStatusClient {
public:
    explicit WebSocketStatusClient(net::WebSocket& ws) : ws_(&ws) {}

    void send_text(std::string message) override {
        if (ws_ == nullptr) {
            return;
        }
        try {
            ws_->send(std::move(message));
        } catch (const net::WebSocketError& e) {
            // A connection that has already ended (the client closed it or vanished) or that we
            // are closing is on its way out of the status service: that is a departure, not a
            // failure to report. A full queue is a failure, and the status service reports it.
            if (e.kind() != net::WebSocketError::Kind::closed) {
                throw;
            }
        }
    }

    // After this the client takes no more messages; the WebSocket may go.
    void detach() { ws_ = nullptr; }

private:
    net::WebSocket* ws_;
};

// The connection's life while it is in the status service's hands: the handshake, the
// registration (which sends the full state), then waiting for whatever the client sends.
asio::awaitable<void> follow_status(status::EventsWebSocketStatusService& service, net::WebSocket& ws,
                                    std::shared_ptr<WebSocketStatusClient> client, net::TakenConnection connection) {
    // Named, not a temporary in the co_await'ed call: g++ 12 frees such temporaries twice.
    net::WebSocketUpgrade upgrade{std::move(connection.method), std::move(connection.target),
                                  std::move(connection.headers), std::move(connection.buffered)};
    co_await ws.accept(std::move(connection.socket), std::move(upgrade));
    service.client_connected(client);
    auto message = co_await ws.receive();
    if (message) {
        // Out of the status service first, so that no event slips in behind the close frame
        // and the refused send is not mistaken for a failing client.
        service.client_disconnected(client.get());
        std::string reason(status::unexpected_message_close_reason);
        co_await ws.close(status::unexpected_message_close_code, std::move(reason));
    }
}

}  // namespace

StatusStream::StatusStream(status::EventsWebSocketStatusService& service, StatusStreamOptions options)
    : service_(service), options_(options) {}

asio::awaitable<net::ServerResponse> StatusStream::handle(net::ServerRequest& request) {
    if (request.method() != "GET" || !net::is_websocket_upgrade(request.headers())) {
        auto response = net::ServerResponse::json(
            426, R"({"reason": "The status stream is served only over a WebSocket connection"})");
        response.headers.emplace_back("Upgrade", "websocket");
        co_return response;
    }
    co_return net::ServerResponse::take_over(
        [this](net::TakenConnection connection) { return serve(std::move(connection)); });
}

asio::awaitable<void> StatusStream::serve(net::TakenConnection connection) {
    net::WebSocketOptions ws_options;
    ws_options.max_queued_bytes = options_.max_queued_bytes;
    ws_options.agent_name = std::string(status::status_server_name);
    ws_options.clock = options_.clock;
    net::WebSocket ws(co_await asio::this_coro::executor, std::move(ws_options));
    auto client = std::make_shared<WebSocketStatusClient>(ws);

    std::exception_ptr fault;
    bool cancelled = false;
    try {
        co_await follow_status(service_, ws, client, std::move(connection));
    } catch (const net::WebSocketError&) {
        // The connection's own end (failed handshake, lost client, full queue): the status
        // service has already reported what it had to.
    } catch (...) {
        fault = std::current_exception();
        cancelled = async::is_cancellation(fault);
    }
    service_.client_disconnected(client.get());
    client->detach();

    if (cancelled) {
        // The listener is stopping. Say goodbye properly, so that the client sees the daemon
        // end the stream rather than a broken connection; the close is bounded by the
        // WebSocket's close timeout.
        co_await asio::this_coro::reset_cancellation_state();
        co_await ws.close(net::close_going_away);
    }
    co_await ws.stop();
    if (fault && !cancelled) {
        std::rethrow_exception(fault);
    }
}

}  // namespace cedar::daemon
