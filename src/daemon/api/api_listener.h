// ApiListenerService: the daemon's HTTP API listener, a child of the root service.
//
// It serves the handler it was given (the HTTP API's, whose routes belong to the root service,
// which outlives the listener, so routes added later are served too). Starting listens on the
// configured server endpoint; a failure to listen does not fail the start but is kept as the
// listen result, which the root service reads through `bound_endpoint()` to publish the client
// endpoint or to end the daemon with the failure. Stopping closes the listener, ends every
// connection and removes a UNIX socket it created, so that the next start can bind it again.
//
// An endpoint "tcp:{port}" without an interface listens on 127.0.0.1 only: the API holds the
// token that controls every folder, so exposing it to the network has to be asked for
// ("tcp:{port}:interface=0.0.0.0").
//
// Everyone on the machine can connect to the API, and all local clients share one address, so
// the listener keeps room for the token holder (`api_server_limits`): connections that have
// not yet shown the token have a budget of their own, well below the connection limit, are
// closed after their answer, and idle ones make way for new ones (see net/http_server.h and
// net/connection_admission.h).
//
// Runs on the loop thread.
#pragma once

#include "async/listen_observer.h"
#include "async/service.h"
#include "net/endpoint.h"
#include "net/http_server.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cedar::daemon {

// The address to listen on for a server endpoint string (see config/endpoints.h), with the
// loopback default above. std::invalid_argument for a string that is not a server endpoint.
net::Endpoint api_listen_endpoint(std::string_view server_endpoint);

// The HTTP server's limits for the API: the server's defaults, with a budget of 32 untrusted
// connections, 8 of them from any one address.
net::ServerLimits api_server_limits();

class ApiListenerService final : public async::Service {
public:
    ApiListenerService(async::Executor ex, std::string server_endpoint, net::Handler handler,
                       net::ServerLimits limits = api_server_limits());
    ~ApiListenerService() override;

    // The bound address (the real port when 0 was asked) or the failure to listen, of the
    // latest start; waits until that start has tried. Call once the start has begun.
    asio::awaitable<net::Endpoint> bound_endpoint() const { return observer_->observe(); }

protected:
    asio::awaitable<void> on_start() override;
    asio::awaitable<void> on_stop() override;

private:
    asio::awaitable<net::Endpoint> listen(net::Handler handler);

    async::Executor ex_;
    std::string server_endpoint_;
    net::Handler handler_;
    net::ServerLimits limits_;
    std::optional<net::HttpServer> server_;
    std::optional<std::string> socket_path_;
    // One per start: a listen result is final, and a restart listens anew.
    std::optional<async::ListenObserver<net::Endpoint, net::Handler>> observer_;
};

}  // namespace cedar::daemon
