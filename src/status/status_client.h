// One receiver of the status stream, as the status service sees it.
//
// The daemon wraps each WebSocket connection of `/v1/status` in an `IStatusClient` and hands
// it to `EventsWebSocketStatusService::client_connected`; when the connection ends, for any
// reason, it calls `client_disconnected` with the same pointer. `QueuedStatusClient`
// (status/queued_status_client.h) is such a wrapper for a connection that writes one message
// at a time: the transport gives it the write of one text frame.
#pragma once

#include <string>
#include <string_view>

namespace cedar::status {

// The stream is one-way: a connection that sends anything, text or binary, is closed with
// this code and reason. The server names itself `status_server_name` in the handshake.
inline constexpr unsigned short unexpected_message_close_code = 4000;
inline constexpr std::string_view unexpected_message_close_reason = "Unexpected incoming message";
inline constexpr std::string_view status_server_name = "cedar-folder";

class IStatusClient {
public:
    virtual ~IStatusClient() = default;

    // Takes one message (the UTF-8 JSON text of {"events": [...]}) for sending as one text
    // frame. Runs on the loop thread and must not wait for the peer: queue the text and let
    // the connection's writer send it. Throws when the client cannot take the message; the
    // exception's what() describes the failure, and the status service then drops the client.
    virtual void send_text(std::string message) = 0;
};

}  // namespace cedar::status
