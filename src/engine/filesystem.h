// The filesystem writer: the only component that changes a synchronised folder on behalf of
// other participants. The file state machine calls it once it has decided to take a remote
// version: the content is first downloaded into a staging directory and only then moved into
// the folder, so the folder never holds a partly written file. It also places conflict files
// and applies remote deletions, and before replacing a file it checks that the file on disk is
// still the one the state machine examined; when it is not, the local content is kept beside
// the new file instead of being deleted.
//
// Every relpath (and conflict path) comes from another participant and is untrusted. It is
// resolved below the folder's directory with fs/beneath.h: nothing outside the folder is ever
// created, replaced, removed or touched, no symbolic link inside the folder is followed, and a
// final entry that is a link is set aside like any other entry, never written through.
//
// Names on disk:
//   staged download  {staging_path}/{staging_name(file_cap, relpath)}
//   set-aside file   a fresh random name ending in ".snaptmp", beside the replaced entry
//   conflict file    chosen by the caller: "{relpath}.conflict-{participant name}"
//
// Failures reach the caller as exceptions:
//   fs::UnsafePathError       a relpath refused, or a link met where a directory of the folder
//                             was expected; nothing was changed;
//   fs::NotADirectoryError    "Wanted to write a subdir of {path} but it's not a directory";
//   BackupRetainedError       (mark_overwrite only) the new content is in place and the
//                             displaced local entry survives in the set-aside file;
//   std::filesystem::filesystem_error  any failure of the operating system;
//   the grove client's errors (download_content_to_staging only).
//
// The writer keeps no state between calls. Runs on the loop thread; called by the state
// machine of one path at a time, while other paths may be written concurrently.
#pragma once

#include "async/asio.h"
#include "fs/path_state.h"
#include "grid/capability.h"
#include "fs/files.h"
#include "grid/grove_client.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cedar::engine {

// The displaced local entry was not the file the caller examined, so it was kept. `path` is the
// set-aside file's full path; the text is
// "Local backup {path} has unexpected modification-time; not deleting!".
class BackupRetainedError : public std::runtime_error {
public:
    explicit BackupRetainedError(std::filesystem::path path);

    std::filesystem::path path;
};

// The staged file's name: the lower-case hex SHA-256 of the capability's text followed by the
// relpath, so the same content for the same relpath always lands in the same file.
std::string staging_name(const grid::Capability& file_cap, std::string_view relpath);

// The four operations the file state machine needs; tests of the machine substitute fakes.
// Arguments are taken by value: the coroutines keep them for as long as they run.
class ICedarFolderFilesystem {
public:
    virtual ~ICedarFolderFilesystem() = default;

    // Creates or truncates the staged file for (file_cap, relpath), streams the capability's
    // content into it and returns its path. A failed download leaves what was written; the next
    // attempt truncates the same file. `grove_client` must outlive the operation.
    virtual asio::awaitable<std::filesystem::path> download_content_to_staging(
        std::string relpath, grid::Capability file_cap, grid::GroveClient& grove_client) = 0;

    // Puts `staged_content` at `relpath` with access and modification time `mtime` (whole
    // seconds) and returns the path state to record for it. Whatever stood at `relpath` is set
    // aside first and deleted afterwards only when it is a regular file matching
    // `prior_pathstate` (the state the caller saw; null when it saw no regular file) in
    // modification time and size; otherwise BackupRetainedError names the set-aside file.
    // Missing parent directories are created.
    virtual asio::awaitable<fs::PathState> mark_overwrite(std::string relpath, std::int64_t mtime,
                                                          std::filesystem::path staged_content,
                                                          std::optional<fs::PathState> prior_pathstate) = 0;

    // Moves `staged_content` to `conflict_path` (a relpath), replacing an entry of that name;
    // the file at `relpath` is not touched. `staged_content` is a staged download, or the
    // set-aside file named by a BackupRetainedError.
    virtual asio::awaitable<void> mark_conflict(std::string relpath, std::string conflict_path,
                                                std::filesystem::path staged_content) = 0;

    // Removes the entry at `relpath` (a link is removed, not its target). An entry that is
    // already missing, or whose parent directory is, is not an error.
    virtual asio::awaitable<void> mark_delete(std::string relpath) = 0;
};

// The writer on the real filesystem. The folder service passes the folder's stash directory
// as `staging_path`, which thus holds stashed local content and staged downloads.
class LocalCedarFolderFilesystem final : public ICedarFolderFilesystem {
public:
    // Opens the folder's directory for a write; throws to refuse every write (the folder service
    // refuses while the directory is gone or replaced). Unset: `cedar_path` as it is found.
    using OpenRoot = std::function<fs::UniqueFd()>;

    LocalCedarFolderFilesystem(std::filesystem::path cedar_path, std::filesystem::path staging_path,
                               OpenRoot open_root = {});

    const std::filesystem::path& cedar_path() const { return cedar_path_; }
    const std::filesystem::path& staging_path() const { return staging_path_; }

    asio::awaitable<std::filesystem::path> download_content_to_staging(std::string relpath, grid::Capability file_cap,
                                                                       grid::GroveClient& grove_client) override;
    asio::awaitable<fs::PathState> mark_overwrite(std::string relpath, std::int64_t mtime,
                                                  std::filesystem::path staged_content,
                                                  std::optional<fs::PathState> prior_pathstate) override;
    asio::awaitable<void> mark_conflict(std::string relpath, std::string conflict_path,
                                        std::filesystem::path staged_content) override;
    asio::awaitable<void> mark_delete(std::string relpath) override;

private:
    fs::UniqueFd root() const;

    std::filesystem::path cedar_path_;
    std::filesystem::path staging_path_;
    OpenRoot open_root_;
};

}  // namespace cedar::engine
