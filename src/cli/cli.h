// The command-line frame: parse the arguments, apply the gate of experimental features, run
// the subcommand, and turn failures into messages and an exit status.
//
//   usage errors         "Error: {message}" on the output stream (followed by the full usage
//                        when there were no arguments at all), status 1
//   subcommand failures  "Error: {text}" on the error stream, status 1; with --debug the
//                        failure is not caught and reaches the entry point
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "async/asio.h"
#include "cli/command.h"
#include "cli/run_main.h"

namespace cedar::cli {

// Completes with the exit status.
asio::awaitable<int> dispatch_cedar_folder_command(std::vector<std::string> arguments, std::ostream& out,
                                                   std::ostream& err);

// Refuses a subcommand whose experimental feature is off (a UsageError of two lines).
void maybe_fail_experimental_command(CedarFolderCommand& options);

// Starts structured logging when --log-fd was given; stopped by `stop_structured_logging`,
// which the entry point calls after the event loop has ended.
void maybe_enable_structured_logging(CedarFolderCommand& options);
void stop_structured_logging();

asio::awaitable<int> run_cedar_folder_options(CedarFolderCommand& options);

}  // namespace cedar::cli
