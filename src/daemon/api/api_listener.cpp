/*
 * Turns the configured endpoint string into a listening HTTP server and takes it down again.
 * on_start() runs listen() through a fresh observer, which holds the outcome for bound_endpoint(),
 * and on_stop() undoes what listen() recorded in server_ and socket_path_.
 */
#include "daemon/api/api_listener.h"

#include "config/endpoints.h"

#include <filesystem>
#include <system_error>

namespace cedar::daemon {

net::Endpoint api_listen_endpoint(std::string_view server_endpoint) {
    auto server = config::parse_server_endpoint(server_endpoint);
    if (server.kind == config::ServerEndpoint::Kind::unix_socket) {
        return net::Endpoint::unix_socket(server.path);
    }
    // A missing and an empty interface both become "", so either one falls back to loopback on the
    // next line.
    auto host = server.interface.value_or("");
    return net::Endpoint::tcp(host.empty() ? "127.0.0.1" : host, server.port);
}

net::ServerLimits api_server_limits() {
    net::ServerLimits limits;
    limits.max_untrusted_connections = 32;
    limits.max_untrusted_per_address = 8;
    return limits;
}

ApiListenerService::ApiListenerService(async::Executor ex, std::string server_endpoint, net::Handler handler,
                                       net::ServerLimits limits)
    : Service(ex),
      ex_(ex),
      server_endpoint_(std::move(server_endpoint)),
      handler_(std::move(handler)),
      limits_(limits) {}

ApiListenerService::~ApiListenerService() = default;

asio::awaitable<net::Endpoint> ApiListenerService::listen(net::Handler handler) {
    auto endpoint = api_listen_endpoint(server_endpoint_);
    server_.emplace(ex_, std::move(handler), limits_);
    auto bound = server_->listen(endpoint);
    // Recorded only once listening has succeeded, so stopping after a failed start does not delete
    // a socket file this service never bound.
    if (bound.kind == net::Endpoint::Kind::unix_socket) {
        socket_path_ = bound.path;
    }
    co_return bound;
}

asio::awaitable<void> ApiListenerService::on_start() {
    // The failure, if any, is the listen result; the root service decides what it means.
    observer_.emplace(ex_, [this](net::Handler handler) { return listen(std::move(handler)); });
    co_await observer_->listen(handler_);
}

asio::awaitable<void> ApiListenerService::on_stop() {
    // There is no server yet if parsing the endpoint threw before listen() created one.
    if (server_) {
        co_await server_->stop();
    }
    if (socket_path_) {
        // With an error code, remove() does not throw when it fails, so a leftover socket file
        // cannot make the stop fail.
        std::error_code ignored;
        std::filesystem::remove(*socket_path_, ignored);
        socket_path_.reset();
    }
}

}  // namespace cedar::daemon
