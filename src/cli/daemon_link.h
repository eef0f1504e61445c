// Where the subcommands that talk to the running daemon reach it.
//
// Each such subcommand has one function that makes its calls to the daemon's HTTP API
// (`add`, `list`, `leave`, `invite`, `join`, `status`, `set-config --enable/--disable`).
// Until the API client is part of this program those functions only find the daemon: they
// fail with "Service not running." when no endpoint is known and with `CannotAccessAPIError`
// when nothing answers there, exactly as they will with the client.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "async/asio.h"

namespace cedar::cli {

class CedarFolderCommand;

// The daemon could not be reached at all (the connection failed). The frame adds a line
// naming the endpoint it tried.
class CannotAccessAPIError : public std::runtime_error {
public:
    CannotAccessAPIError() : std::runtime_error("Can't reach the cedar folder daemon at all") {}
};

// Finds the daemon's endpoint and opens (then closes) a connection to it.
asio::awaitable<void> reach_daemon(CedarFolderCommand& command);

// Fails the call `operation` that this build cannot make yet.
[[noreturn]] void daemon_api_unavailable(std::string_view operation);

}  // namespace cedar::cli
