/*
 * Joins the command's endpoint and its configuration into one API client, which takes over the
 * HTTP client made here.
 */
#include "cli/daemon_link.h"

#include "cli/command.h"
#include "config/global_config.h"

namespace cedar::cli {

CedarFolderClient daemon_client(CedarFolderCommand& command, async::Executor ex) {
    auto http = create_http_client(std::move(ex), command.api_client_endpoint());
    return create_cedar_folder_client(command.config(), std::move(http));
}

}  // namespace cedar::cli
