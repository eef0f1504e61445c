#include "cli/daemon_link.h"

#include <fmt/format.h>

#include <stdexcept>

#include "cli/command.h"
#include "config/global_config.h"
#include "net/endpoint.h"

namespace cedar::cli {

daemon::CedarFolderClient daemon_client(CedarFolderCommand& command, async::Executor ex) {
    auto http = daemon::create_http_client(std::move(ex), command.api_client_endpoint());
    return daemon::create_cedar_folder_client(command.config(), std::move(http));
}

asio::awaitable<void> reach_daemon(CedarFolderCommand& command) {
    auto ex = co_await asio::this_coro::executor;
    auto endpoint = daemon::create_http_client(ex, command.api_client_endpoint())->endpoint();
    try {
        auto socket = co_await net::connect(ex, endpoint);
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
