// The filesystem writer: the only component that changes a synchronised folder on behalf of
// other participants. The file state machine calls it once it has decided to take a remote
// version: the content is first downloaded into a staging directory and only then moved into
// the folder, so the folder never holds a partly written file. It also places conflict files
// and applies remote deletions, and before replacing or deleting a file it checks that the file
// on disk is still the one the state machine examined; when it is not, the local content is
// kept (beside the new file, or in place of the deletion) instead of being deleted.
//
// Every relpath (and conflict path) comes from another participant and is untrusted. It is
// resolved below the folder's directory with fs/beneath.h: nothing outside the folder is ever
// created, replaced, removed or touched, no symbolic link inside the folder is followed, and a
// final entry that is a link is set aside like any other entry, never written through.
//
// Names on disk:
//   staged download  {staging_path}/{staging_name(file_cap, relpath)}
//   set-aside file   "{name}.{16 random hex digits}.snaptmp" beside the entry {name} it holds
//                    (for a name too long for that: "{16 hex digits}.aside.snaptmp"), so that
//                    a start after a crash can tell where it belongs (see crash_leftovers.h)
//   temporary copy   "{16 random hex digits}.snaptmp": content being copied in from another
//                    filesystem, just before it is renamed into place
//   conflict file    chosen by the caller: "{relpath}.conflict-{participant name}"; when that
//                    name is taken, "-2", "-3", ... is appended: no conflict file is replaced
// These names are the writer's own and never synchronised (is_staging_name); other names
// that merely end in ".snaptmp" are the user's.
//
// Every change is made durable before the writer returns: content is flushed before it is
// renamed into place, and the directory whose entries changed is flushed after a rename or a
// removal, so that a database commit made by the caller afterwards never outlives, through a
// power loss, the change it records. The flushes of the changes made at about the same time
// go to the disk together (engine/placement_flush.h).
//
// Failures reach the caller as exceptions:
//   fs::UnsafePathError       a relpath refused, or a link met where a directory of the folder
//                             was expected; nothing was changed;
//   fs::NotADirectoryError    "Wanted to write a subdir of {path} but it's not a directory";
//   BackupRetainedError       the entry at the relpath was not the one the caller examined:
//                             mark_overwrite placed the new content and the displaced local
//                             entry survives in the set-aside file; mark_delete left the
//                             local entry where it was (or, when something took its name
//                             meanwhile, in the set-aside file);
//   std::filesystem::filesystem_error  any failure of the operating system;
//   the grove client's errors (download_content_to_staging only).
//
// The writer keeps no state between calls but the flushes under way. Runs on the loop thread; called by the state
// machine of one path at a time, while other paths may be written concurrently.
#pragma once

#include "async/asio.h"
#include "config/offload.h"
#include "engine/placement_flush.h"
#include "fs/beneath.h"
#include "fs/files.h"
#include "fs/path_state.h"
#include "grid/capability.h"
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
// `kept_in_place`: `path` is the relpath's own entry, which a refused deletion left where it
// was, so there is nothing to move to a conflict name.
class BackupRetainedError : public std::runtime_error {
public:
    enum class Where { set_aside, in_place };
    explicit BackupRetainedError(std::filesystem::path path, Where where = Where::set_aside);

    std::filesystem::path path;
    bool kept_in_place = false;
};

// What one of the writer's own ".snaptmp" names (one path component) stands for.
struct StagingName {
    enum class Kind {
        copy,               // a temporary copy of staged content
        set_aside,          // an entry set aside from the name `original` beside it
        set_aside_unnamed,  // an entry set aside whose name was too long to be kept
    };
    Kind kind;
    std::string original;
};
std::optional<StagingName> parse_staging_name(std::string_view name);
bool is_staging_name(std::string_view name);

// The state a file placed by mark_overwrite will have, as far as it is known before the
// placement: the staged file's size and the modification time `mtime` (whole seconds); the
// change time is left null, for the rename moves it.
fs::PathState expected_placed_state(const std::filesystem::path& staged_content, std::int64_t mtime);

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

    // Moves `staged_content` to `conflict_path` (a relpath) or, when an entry has that name, to
    // the first free name of "{conflict_path}-2", "-3", ...: an earlier conflict file is kept.
    // The file at `relpath` is not touched. `staged_content` is a staged download, or the
    // set-aside file named by a BackupRetainedError.
    virtual asio::awaitable<void> mark_conflict(std::string relpath, std::string conflict_path,
                                                std::filesystem::path staged_content) = 0;

    // Removes the regular file at `relpath` when it matches `prior_pathstate` (the state the
    // caller saw) in modification time and size. Anything else there (a changed or new file, a
    // link, a directory) was not examined and is kept: BackupRetainedError names it, in place.
    // An entry that is already missing, or whose parent directory is, is not an error.
    virtual asio::awaitable<void> mark_delete(std::string relpath, std::optional<fs::PathState> prior_pathstate) = 0;
};

// The writer on the real filesystem. The folder service passes the folder's stash directory
// as `staging_path`, which thus holds stashed local content and staged downloads.
class LocalCedarFolderFilesystem final : public ICedarFolderFilesystem {
public:
    // Opens the folder's directory for a write; throws to refuse every write (the folder service
    // refuses while the directory is gone or replaced). Unset: `cedar_path` as it is found.
    using OpenRoot = std::function<fs::UniqueFd()>;

    // The flushes run on `offload`'s worker when given (and started), else on the loop.
    LocalCedarFolderFilesystem(async::Executor ex, std::filesystem::path cedar_path, std::filesystem::path staging_path,
                               OpenRoot open_root = {}, config::Offload* offload = nullptr);

    const std::filesystem::path& cedar_path() const { return cedar_path_; }
    const std::filesystem::path& staging_path() const { return staging_path_; }

    asio::awaitable<std::filesystem::path> download_content_to_staging(std::string relpath, grid::Capability file_cap,
                                                                       grid::GroveClient& grove_client) override;
    asio::awaitable<fs::PathState> mark_overwrite(std::string relpath, std::int64_t mtime,
                                                  std::filesystem::path staged_content,
                                                  std::optional<fs::PathState> prior_pathstate) override;
    asio::awaitable<void> mark_conflict(std::string relpath, std::string conflict_path,
                                        std::filesystem::path staged_content) override;
    asio::awaitable<void> mark_delete(std::string relpath, std::optional<fs::PathState> prior_pathstate) override;

private:
    fs::UniqueFd root() const;
    // The staging directory, opened at its first use and kept: every download is written
    // there and moved from there, and it lies in the configuration directory, which nothing
    // replaces while the folder runs.
    int staging_dir();
    asio::awaitable<void> flush_directory(const fs::EntryAt& entry);

    std::filesystem::path cedar_path_;
    std::filesystem::path staging_path_;
    fs::UniqueFd staging_dir_;
    OpenRoot open_root_;
    PlacementFlush flushes_;
};

}  // namespace cedar::engine
