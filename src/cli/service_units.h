// The systemd user units of Cedar Folder: the grove node and the daemon beside it.
//
// The units' text lives in dist/systemd/*.service.in, with @CEDAR_FOLDER@, @CEDAR_GROVE@,
// @CONFIG_DIR@ and @NODE_DIR@ in place of the paths. The build fills them in twice from the
// same templates: for the installed units (the installed programs, and systemd's specifiers
// for the default places), and compiled into this library (unit_templates.cpp in the build
// tree), from which `cedar-folder service install` writes units for one configuration.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cedar::cli {

struct ServicePaths {
    std::filesystem::path cedar_folder;  // the programs
    std::filesystem::path cedar_grove;
    std::filesystem::path config_dir;    // the daemon's --config
    std::filesystem::path node_dir;      // the node the configuration stores through
};

struct UnitFile {
    std::string name;  // "cedar-grove.service"
    std::string text;
};

// The node's unit first: the daemon's names it.
std::vector<UnitFile> service_units(const ServicePaths& paths);

// `path` as it may stand between double quotes in a unit's command line: "%", "$", "\" and
// '"' escaped, so that systemd reads back exactly `path`.
std::string unit_quoted_text(const std::filesystem::path& path);

}  // namespace cedar::cli
