// One receiver of the status stream, as the status service sees it.
//
// The daemon wraps each WebSocket connection of `/v1/status` in an `IStatusClient` and hands
// it to `EventsWebSocketStatusService::client_connected`; when the connection ends, for any
// reason, it calls `client_disconnected` with the same pointer.
#pragma once

#include <string>

namespace cedar::status {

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
