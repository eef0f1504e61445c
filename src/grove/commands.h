// The cedar-grove program: its commands (create, run, put, get), their options and messages.
// Lives in the library so that the entry point stays one line and the commands compile with
// the rest of the layer.
#pragma once

namespace cedar::grove {

// Runs the command named by argv[1] and returns the process's exit status. Usage errors print
// the usage on the output stream; other failures print "cedar-grove: {text}" on the error
// stream.
int run_main(int argc, char** argv);

}  // namespace cedar::grove
