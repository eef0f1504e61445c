// `cedar-folder init`: create a new configuration directory.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/global_config.h"

namespace cedar::cli {

// Creates the configuration in `config_dir`. Without a client endpoint, one is derived from
// the listen endpoint (none for "tcp:0": the daemon records it once it listens).
std::unique_ptr<config::GlobalConfigDatabase> cedar_folder_initialize(
    const std::filesystem::path& config_dir, const std::string& listen_endpoint,
    const std::filesystem::path& node_directory, std::optional<std::string> client_endpoint,
    const std::optional<std::string>& mailbox_url);

}  // namespace cedar::cli
