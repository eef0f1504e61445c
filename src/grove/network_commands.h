// The cedar-grove commands about other machines: the network listener (create --listen,
// set-listen), the access token (new-token), the node's address (address) and a node
// directory that points at a node elsewhere (connect). Called by run_main (grove/commands.h);
// argv is the program's, the options starting at argv[3].
#pragma once

#include <filesystem>
#include <stdexcept>

namespace cedar::grove {

// A command line that does not fit the command: the usage is shown with the text.
class UsageError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

int set_listen(const std::filesystem::path& node_dir, int argc, char** argv);
int new_token(const std::filesystem::path& node_dir, int argc, char** argv);
int address(const std::filesystem::path& node_dir, int argc, char** argv);
int connect(const std::filesystem::path& node_dir, int argc, char** argv);

// Refuses (std::runtime_error) to run a node directory made by `connect`.
void check_runnable(const std::filesystem::path& node_dir);

}  // namespace cedar::grove
