// What the daemon reads from the grove node's own settings file, "grove.cfg" in the node
// directory: how many storage servers the node wants connected ("shares.happy" in the
// section "client").
#pragma once

#include "fs/ini_file.h"

#include <filesystem>
#include <functional>

namespace cedar::daemon {

// The node's "grove.cfg" (see fs/ini_file.h for the reading rules); std::runtime_error when it
// is missing or unreadable.
fs::IniFile read_grove_config(const std::filesystem::path& node_directory);

// "shares.happy" of the section "client" as a decimal integer; std::runtime_error naming
// the option when it is missing or not an integer.
int happy_shares(const fs::IniFile& grove_config);

// The `find_happy_shares` of the connection watcher for a node directory: reads the file
// afresh each time it is called.
std::function<int()> happy_shares_finder(std::filesystem::path node_directory);

}  // namespace cedar::daemon
