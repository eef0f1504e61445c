// The versions of one file, read from the snapshot chain: ours and every participant's, newest
// first, as `cedar-folder history` shows them; and the files whose current version is a
// deletion.
//
// Every version is a signed snapshot that names its parents, so a file's history is the graph
// reached from the snapshots that name it now (the folder database's current one and each
// participant's listed one). A page reads what it shows and the parents it has to compare with
// next, and never more than `history_read_limit` snapshots per call: reading history costs
// what it reads, not the file's whole past.
//
// What another participant wrote may be broken or hostile: a parent that cannot be read, a
// signature that does not verify, a snapshot of another file, a history that names itself.
// Such a version is listed with the reason (`unreadable`) and its parents are not followed; a
// loop is walked once. Nothing here fails because of what a snapshot holds.
//
// Versions are named by `version_id`: derived from the snapshot's capability by a one-way hash,
// so the same on every device and after every restart, and never the capability (a secret).
//
// Snapshots found in the folder's snapshot cache are taken from there; what is read here is not
// added to it (the cache keeps only snapshots whose whole history it holds). Loop thread only.
#pragma once

#include "async/asio.h"
#include "config/folder_config.h"
#include "engine/participants.h"
#include "grid/capability.h"
#include "grid/grove_client.h"
#include "snapshot/snapshot.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cedar::engine {

class RemoteSnapshotCacheService;

inline constexpr std::size_t history_page_default = 20;
inline constexpr std::size_t history_page_max = 200;
inline constexpr std::size_t history_read_limit = 1000;

// 16 lower-case hex digits derived from the capability's text.
std::string version_id(std::string_view capability_text);

struct FileVersion {
    std::string id;
    std::optional<std::string> author;    // the snapshot's author name
    std::optional<std::int64_t> modified;  // the snapshot's modification time, whole seconds
    std::optional<std::uint64_t> size;     // the content's size; null for a deletion
    bool deleted = false;
    bool current = false;                  // the folder database's current version
    std::vector<std::string> listed_by;    // participants whose directory names it now
    std::optional<std::string> unreadable; // why it could not be read or trusted
    // The snapshot itself, when it was read (for restoring it); not shown.
    std::optional<snapshot::RemoteSnapshot> snapshot;
};

struct HistoryPage {
    std::vector<FileVersion> versions;
    bool more = false;  // older versions exist beyond this page (or beyond what was read)
};

struct DeletedFile {
    std::string relpath;
    std::string id;
    std::optional<std::string> author;
    std::optional<std::int64_t> deleted_at;  // the deletion snapshot's time
    std::optional<std::string> unreadable;
};

struct HistorySources {
    config::CedarFolderConfig& config;
    grid::GroveClient& grove_client;
    const RemoteSnapshotCacheService& cache;
    IParticipants& participants;
};

// Up to `limit` versions of `relpath` (at most history_page_max), newest first; with `after`,
// those that follow the version of that id (config::APIError 404 when it is not met within
// what a call reads).
asio::awaitable<HistoryPage> read_file_history(HistorySources sources, std::string relpath, std::size_t limit,
                                               std::optional<std::string> after);

// The version of `relpath` named `id`, searched newest first within history_read_limit
// snapshots; null when not met.
asio::awaitable<std::optional<FileVersion>> find_file_version(HistorySources sources, std::string relpath,
                                                              std::string id);

// The files whose current version is a deletion, most recently recorded first, `limit` (at
// most history_page_max) after skipping `offset`.
asio::awaitable<std::vector<DeletedFile>> read_deleted_files(HistorySources sources, std::size_t limit,
                                                             std::size_t offset);

}  // namespace cedar::engine
