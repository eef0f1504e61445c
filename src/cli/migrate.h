// `cedar-folder migrate`: a new configuration directory holding the folders that a grove node
// of version 1.14.0 or earlier kept in "private/cedar_folders.yaml" in its directory.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/global_config.h"

namespace cedar::cli {

// One entry under "cedar-folders" of the old folder file.
struct LegacyFolder {
    std::string name;
    std::string directory;
    std::string collective_dircap;
    std::string upload_dircap;
    long long poll_interval = 0;
};

// The folders of the old file, in the file's order. Only the first YAML document is read, and
// only plain mappings, lists, strings and numbers are accepted. Throws std::runtime_error for
// a missing or malformed file or entry.
std::vector<LegacyFolder> read_legacy_folders(const std::filesystem::path& folder_file);

std::unique_ptr<config::GlobalConfigDatabase> cedar_folder_migrate(
    const std::filesystem::path& config_dir, const std::string& listen_endpoint,
    const std::filesystem::path& node_directory, const std::string& author_name,
    std::optional<std::string> client_endpoint);

}  // namespace cedar::cli
