/*
 * Joins an HTTP client for the command's endpoint with the command's configuration into the API
 * client that subcommands use.
 */
#include "cli/daemon_link.h"

#include "cli/command.h"
#include "config/global_config.h"

namespace cedar::cli {

daemon::CedarFolderClient daemon_client(CedarFolderCommand& command, async::Executor ex) {
    auto http = daemon::create_http_client(std::move(ex), command.api_client_endpoint());
    return daemon::create_cedar_folder_client(command.config(), std::move(http));
}

}  // namespace cedar::cli
