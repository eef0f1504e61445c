// Where the subcommands that talk to the running daemon reach it.
//
// Each such subcommand (`add`, `list`, `leave`, `invite`, `join`, `status`, `set-config
// --enable/--disable`) calls the daemon's HTTP API through the client made here. Making it fails
// with "Service not running." when no endpoint is known; its calls fail with
// `CannotAccessAPIError` when nothing answers there, which the frame reports together with the
// endpoint it tried.
#pragma once

#include "async/asio.h"
#include "cli/api_client.h"

namespace cedar::cli {

class CedarFolderCommand;

// The API client for the daemon at the command's `api_client_endpoint`, sending the
// configuration's API token.
CedarFolderClient daemon_client(CedarFolderCommand& command, async::Executor ex);

}  // namespace cedar::cli
