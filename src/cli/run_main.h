// The whole cedar-folder program behind its entry point, declared apart from the command-line
// frame (cli/cli.h) so that the entry point compiles without the event loop's headers.
#pragma once

namespace cedar::cli {

// Runs the frame on an event loop and returns the process's exit status.
int run_main(int argc, char** argv);

}  // namespace cedar::cli
