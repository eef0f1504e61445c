/*
 * Guards against using a folder whose directory has vanished or been exchanged for another, by
 * comparing the directory's identity with the one kept in the configuration. `open_folder_root`
 * makes the check and either returns the opened directory or throws. `FolderRootWatch` turns that
 * exception into a yes or no and reports only the changes between the two. The recorded identity
 * is set once while unknown, and replaced only through `accept_folder_root`.
 */
#include "engine/folder_root.h"

#include "config/errors.h"
#include "fs/directory_identity.h"
#include "log/log.h"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>

namespace cedar::engine {

namespace {

std::string unavailable_text(const std::string& folder, const std::filesystem::path& path,
                             FolderRootUnavailable::Reason reason) {
    const auto what = reason == FolderRootUnavailable::Reason::missing
                          ? fmt::format("its directory '{}' is missing", path.string())
                          : fmt::format("'{}' is no longer the directory it was added with (it was moved, "
                                        "replaced or unmounted)",
                                        path.string());
    return fmt::format(
        "The folder '{}' is paused: {}. Nothing is published from it or written into it until the folder's "
        "directory is back. To synchronise the directory now at '{}' as it stands instead (files missing from it "
        "are then deleted on every device), run '{}'.",
        folder, what, path.string(), accept_root_command(folder));
}

}  // namespace

FolderRootUnavailable::FolderRootUnavailable(const std::string& folder, const std::filesystem::path& path,
                                             Reason reason_)
    : std::runtime_error(unavailable_text(folder, path, reason_)), reason(reason_) {}

std::string accept_root_command(const std::string& folder) {
    return fmt::format("cedar-folder accept-root --name {}", folder);
}

fs::UniqueFd open_folder_root(config::CedarFolderConfig& config) {
    const auto path = config.cedar_path();
    fs::UniqueFd root(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        // O_DIRECTORY makes a plain file at the path fail with ENOTDIR, so that counts as missing
        // too. Other errors, such as a refused permission, are not a pause and also pass through
        // `available`.
        if (errno == ENOENT || errno == ENOTDIR) {
            throw FolderRootUnavailable(config.name(), path, FolderRootUnavailable::Reason::missing);
        }
        fs::throw_errno("cannot open the folder's directory", path);
    }
    const auto recorded = config.root_identity();
    // The identity is read from the open descriptor, not from the path again, so the directory
    // checked is the one the caller gets even if the path is exchanged meanwhile. With nothing
    // recorded, whatever directory is found is accepted.
    if (recorded && *recorded != fs::identity_of(root.get(), path)) {
        throw FolderRootUnavailable(config.name(), path, FolderRootUnavailable::Reason::replaced);
    }
    return root;
}

void accept_folder_root(config::CedarFolderConfig& config) {
    const auto path = config.cedar_path();
    const auto identity = fs::directory_identity(path);
    if (!identity) {
        throw config::APIError(
            409, fmt::format("There is no directory at '{}' to take as the folder '{}'", path.string(), config.name()));
    }
    config.set_root_identity(*identity);
    log::message("folder-root:accepted", {{"folder", config.name()}, {"path", path.string()}});
}

void record_folder_root_if_unknown(config::CedarFolderConfig& config) {
    // A known identity is left alone: recording afresh here would silently accept a replaced
    // directory.
    if (config.root_identity()) {
        return;
    }
    if (const auto identity = fs::directory_identity(config.cedar_path())) {
        config.set_root_identity(*identity);
    }
}

FolderRootWatch::FolderRootWatch(config::CedarFolderConfig& config, status::FolderStatus status)
    : config_(config), status_(std::move(status)) {}

bool FolderRootWatch::available() {
    try {
        open_folder_root(config_);
    } catch (const FolderRootUnavailable& e) {
        // Only the first failure in a row is reported. Three failed calls and then a good one give
        // one pause message, one status error and one resume message.
        if (!paused_) {
            paused_ = true;
            log::message("folder-root:paused", {{"folder", config_.name()}, {"reason", e.what()}});
            status_.error_occurred(e.what());
        }
        return false;
    }
    if (paused_) {
        paused_ = false;
        log::message("folder-root:resumed", {{"folder", config_.name()}});
    }
    return true;
}

void FolderRootWatch::accept() {
    accept_folder_root(config_);
    // Reached only when accepting did not throw; the next `available` then logs no resume.
    paused_ = false;
}

}  // namespace cedar::engine
