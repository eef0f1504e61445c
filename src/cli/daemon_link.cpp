#include "cli/daemon_link.h"

#include <fmt/format.h>

#include "cli/command.h"
#include "config/endpoints.h"
#include "net/endpoint.h"

namespace cedar::cli {

asio::awaitable<void> reach_daemon(CedarFolderCommand& command) {
    auto client = config::parse_client_endpoint(command.api_client_endpoint());
    auto endpoint = client.kind == config::ClientEndpoint::Kind::tcp
                        ? net::Endpoint::tcp(client.host, client.port)
                        : net::Endpoint::unix_socket(client.path);
    try {
        auto socket = co_await net::connect(co_await asio::this_coro::executor, endpoint);
        boost::system::error_code ignored;
        socket.close(ignored);
    } catch (const boost::system::system_error&) {
        throw CannotAccessAPIError();
    }
}

void daemon_api_unavailable(std::string_view operation) {
    throw std::runtime_error(fmt::format("This cedar-folder cannot ask the daemon to {} yet", operation));
}

}  // namespace cedar::cli
