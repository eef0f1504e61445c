// Creating a local snapshot from a local change: the content is copied into the folder's stash
// directory in cooperative slices (or, when small, kept for the folder database), and the new
// snapshot is registered as live.
#pragma once

#include "async/asio.h"
#include "async/clock.h"
#include "async/cooperator.h"
#include "snapshot/author.h"
#include "snapshot/snapshot.h"

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cedar::snapshot {

// A parent of a new snapshot: a local snapshot (a null pointer is refused) or a published one.
using SnapshotParent = std::variant<std::shared_ptr<LocalSnapshot>, RemoteSnapshot>;

// At most this many bytes are copied per cooperative step.
inline constexpr std::size_t stash_chunk_size = 1048576;

// Makes the stash directory's new file for one snapshot's content: exclusively created,
// readable and writable by the owner only, named "snap" followed by random characters. Returns
// its path and an open descriptor for writing (the caller closes it).
std::pair<std::filesystem::path, int> create_stash_file(const std::filesystem::path& snapshot_stash_dir);

// Who makes a new stash file durable: the call itself (the file, then the stash directory), or
// its caller, which flushes many together before it stores any of their snapshots.
enum class StashFlush { now, by_caller };

// Returns a new, registered LocalSnapshot whose content (if any) is already stashed.
//
// - `data_producer`: the file's content, read until a read returns nothing; null for a
//   deletion (no stash file, null content_path).
// - `parents`: LocalSnapshots go to parents_local, RemoteSnapshots contribute their capability
//   to parents_remote, in the given order; then each of `raw_remote_parents` is parsed and
//   appended to parents_remote. A null local parent fails with std::invalid_argument
//   "Parent {i} is type null not LocalSnapshot or RemoteSnapshot"; an invalid raw parent with
//   grid::InvalidCapability. Either failure happens before any file is created.
// - metadata is {"mtime": modified_time or now, "ctime": now}, "now" being one reading of
//   `clock` in whole seconds.
// - `cooperator`: where the copy's slices run; null for a cooperator of this call on the
//   current executor.
// - `flush`: see StashFlush.
// - `in_database_up_to`: content of at most this many bytes is not stashed but kept in the
//   snapshot (`content_in_database`, `content_bytes`), for the store to write with its row. The
//   limit holds for what is read, not what the file's size said: content that turns out longer
//   is stashed. Null: always stashed.
// A read or write error while copying fails the call; the stash file is closed and left.
asio::awaitable<std::shared_ptr<LocalSnapshot>> create_snapshot(
    std::string relpath, LocalAuthor author, std::unique_ptr<std::istream> data_producer,
    std::filesystem::path snapshot_stash_dir, const async::Clock& clock, std::vector<SnapshotParent> parents = {},
    std::vector<std::string> raw_remote_parents = {}, std::optional<std::int64_t> modified_time = std::nullopt,
    async::Cooperator* cooperator = nullptr, StashFlush flush = StashFlush::now,
    std::optional<std::size_t> in_database_up_to = std::nullopt);

}  // namespace cedar::snapshot
