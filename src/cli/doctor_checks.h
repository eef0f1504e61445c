// The checks of `cedar-folder doctor`: each looks at one thing a working set-up needs and says
// what it found and, when something is wrong, what to do about it.
//
// The checks look and do not repair (a missing token file, for one, is reported, not made
// anew), so that running doctor on a broken set-up does not change what it reports. A check that cannot look (no configuration to learn the node from) says so as a finding of
// its own instead of failing. Runs on the loop thread; the daemon and the node are given a few
// seconds each to answer.
#pragma once

#include "async/asio.h"

#include <filesystem>
#include <string>
#include <vector>

namespace cedar::config {
class GlobalConfigDatabase;
}

namespace cedar::cli {

class CedarFolderCommand;

struct Finding {
    enum class Severity {
        ok,       // as it should be
        warning,  // works, but worth a look
        problem,  // something does not work, or will not for long
    };
    Severity severity = Severity::ok;
    std::string area;    // "configuration", "daemon", "node", "folder NAME", "clock"
    std::string text;    // what was found
    std::string advice;  // what to do; empty when nothing needs doing
};

struct ConfigurationCheck {
    std::vector<Finding> findings;
    // The command's loaded configuration, when it could be loaded; else null, and the checks
    // that need it do not run.
    config::GlobalConfigDatabase* config = nullptr;
};

// The configuration directory: there, a directory, owner-only (as is the token file), and
// loadable.
ConfigurationCheck check_configuration(CedarFolderCommand& command);

// The daemon: a PID file naming a live process, and its API answering with its token.
asio::awaitable<std::vector<Finding>> check_daemon(CedarFolderCommand& command);

// The grove node of the configuration: its directory and settings, its web API answering, and
// as many storage servers connected as it wants ("shares.happy").
asio::awaitable<std::vector<Finding>> check_node(config::GlobalConfigDatabase& config);

// Every folder's directory: present, the directory the folder was added with, readable, and
// on a file system with room to spare.
std::vector<Finding> check_folders(config::GlobalConfigDatabase& config);

// The system clock: not before this version existed, and kept in step with a time server.
std::vector<Finding> check_clock();

}  // namespace cedar::cli
