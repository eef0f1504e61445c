// StatusStream: the daemon's `/v1/status` route, which turns an HTTP request into a WebSocket
// that carries the status service's events to one client.
//
// The route is mounted behind the API's bearer-token check: `handle` is only ever given a
// request that is already authorized. A WebSocket upgrade is taken over from the HTTP server
// (net::ServerResponse::take_over) and accepted with the server name "cedar-folder"; any other
// request is answered 426 and the daemon goes on.
//
// Each connection is registered with the status service as one `IStatusClient`, so it gets the
// full state first and then every live event, one per message. The stream is one-way: whatever
// the client sends closes the connection with 4000 "Unexpected incoming message". However the
// connection ends (the client closes or vanishes, it sent something, it fell behind, the
// daemon stops), the client is taken out of the status service before anything else happens.
//
// A client that does not keep up is never waited for: the status service hands its messages
// to the WebSocket's queue and moves on. Once more than `max_queued_bytes` wait to be sent to
// that one client, the connection is dropped and the status service reports
// "Failed to send status: " with the WebSocket's description to the clients that remain. The
// cap bounds the daemon's memory per client; it is large enough for the full state of a
// folder with tens of thousands of files waiting to be uploaded.
//
// A taken-over connection runs as the HTTP server's connection coroutine, in the server's task
// group: stopping the API listener cancels it, and the connection then closes with 1001
// ("going away") so that the client sees a clean end.
//
// Runs on the loop thread. The status service and the StatusStream must outlive the HTTP
// server that serves the route.
#pragma once

#include "async/asio.h"
#include "async/clock.h"
#include "net/http_server.h"
#include "status/status_service.h"

#include <cstddef>

namespace cedar::daemon {

// The default cap on bytes waiting to be sent to one status client.
inline constexpr std::size_t status_stream_max_queued_bytes = 16 << 20;

struct StatusStreamOptions {
    std::size_t max_queued_bytes = status_stream_max_queued_bytes;
    // Times the handshake, the closing handshake and the keep-alive pings. Must outlive the
    // stream.
    async::Clock* clock = &async::real_clock();
};

class StatusStream {
public:
    explicit StatusStream(status::EventsWebSocketStatusService& service, StatusStreamOptions options = {});
    StatusStream(const StatusStream&) = delete;
    StatusStream& operator=(const StatusStream&) = delete;

    // The route's handler for an authorized request: takes a WebSocket upgrade over, answers
    // 426 with a JSON "reason" to anything else.
    asio::awaitable<net::ServerResponse> handle(net::ServerRequest& request);

    // Runs one taken-over connection from its opening handshake to its end.
    asio::awaitable<void> serve(net::TakenConnection connection);

private:
    status::EventsWebSocketStatusService& service_;
    StatusStreamOptions options_;
};

}  // namespace cedar::daemon
