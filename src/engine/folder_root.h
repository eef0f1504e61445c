// The folder's own directory, and the pause of a folder whose directory is gone or replaced.
//
// A folder's directory may vanish while the daemon runs (an unmounted disk), or another
// directory may take its place (the directory moved aside and made anew, another file system
// mounted over the path). Everything the folder holds then seems missing, and taking that for
// deletions would delete every file on every other device. So the folder records which
// directory it was added with (device and inode), and whatever reads the folder to publish it,
// or writes into it for others, opens the directory through `open_folder_root`, which refuses
// any other directory. The folder is paused until its own directory is back, which needs
// nothing from the user, or until the user takes the directory now there as the folder
// (`accept_folder_root`, the `accept-root` command).
//
// Folders added before the identity was kept get it recorded at their next start, when their
// directory exists (`record_folder_root_if_unknown`). Loop thread only.
#pragma once

#include "config/folder_config.h"
#include "fs/files.h"
#include "status/status.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace cedar::engine {

// The folder's directory is not there, or is another directory than the folder's. The text
// says what happened and names the command that takes the directory now there as the folder.
class FolderRootUnavailable : public std::runtime_error {
public:
    enum class Reason { missing, replaced };
    FolderRootUnavailable(const std::string& folder, const std::filesystem::path& path, Reason reason);

    Reason reason;
};

// The command that ends a pause by taking the directory now at the folder's path as the folder.
std::string accept_root_command(const std::string& folder);

// Opens the folder's directory (O_PATH, as a base for the *at system calls) and checks that it
// is the recorded one. Throws FolderRootUnavailable when it is missing or another directory;
// any other failure as std::filesystem::filesystem_error.
fs::UniqueFd open_folder_root(config::CedarFolderConfig& config);

// Records the directory now at the folder's path as the folder's. Throws config::APIError 409
// when no directory is there.
void accept_folder_root(config::CedarFolderConfig& config);

// Records the identity of the folder's directory when none is recorded and the directory
// exists; otherwise does nothing.
void record_folder_root_if_unknown(config::CedarFolderConfig& config);

// The check that the local scanner and the remote poller make before each run, shared so that
// a pause is reported to the folder's status once, when it begins, and its end is logged.
class FolderRootWatch {
public:
    FolderRootWatch(config::CedarFolderConfig& config, status::FolderStatus status);

    // Whether the folder's directory is its own now.
    bool available();
    // accept_folder_root, and the pause is over.
    void accept();

private:
    config::CedarFolderConfig& config_;
    status::FolderStatus status_;
    bool paused_ = false;
};

}  // namespace cedar::engine
