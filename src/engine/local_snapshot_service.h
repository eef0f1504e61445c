// Turning a path of the folder into a stored local snapshot.
//
// `LocalSnapshotCreator` does the work for one path: it probes the file, copies its content
// into the stash directory (a small file's content goes into the database instead: see
// in_database_threshold; a large file is not copied: see in_place_threshold; a deletion
// has no content), links the new snapshot to its predecessor
// (the youngest stored local snapshot of the path, else the path's current remote snapshot)
// and stores it together with the path state taken before the copy, in one transaction.
//
// `LocalSnapshotService` is the folder's queue in front of the creator: requests are taken in
// the order asked, every request queued while the creator is busy in one batch, whose stash
// files are flushed together (the stash directory once) before any of its snapshots is stored.
// The file state machines are its callers (one request per path at a time); they decide what
// happens after a failure (nothing is retried here).
#pragma once

#include "async/asio.h"
#include "async/clock.h"
#include "async/completion.h"
#include "async/cooperator.h"
#include "async/service.h"
#include "config/folder_config.h"
#include "engine/file_services.h"
#include "engine/work_queue.h"
#include "fs/path_state.h"
#include "snapshot/create_snapshot.h"
#include "snapshot/snapshot.h"

#include <cstdint>
#include <filesystem>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cedar::engine {

// Files larger than this are not copied into the stash: their snapshot's content is the
// file in its place, checked before and after its upload (InPlaceState). Below it, a copy costs
// little next to the upload and spares small files the checks; above it, a copy writes the
// whole file to the disk once more and its flush dominates the time to publish it. What this
// can lose: an edit made to such a file while its snapshot waits (or uploads) replaces the
// waiting version, which is then dropped, never published; a crash loses no more than that,
// since a pending in-place snapshot is checked against its file again before its upload.
inline constexpr std::int64_t in_place_threshold = std::int64_t{8} << 20;

// Files of at most this many bytes are not copied into the stash either: their content goes
// into the folder database with the snapshot's row, in the transaction that stores it. A stash
// file costs a create, a write, a flush, and later an open and a removal, far more than the
// content of a small file in the write-ahead log; above this, the database would copy each
// file twice (log, then checkpoint) and hold large rows, where a stash file costs little next
// to its upload.
inline constexpr std::int64_t in_database_threshold = std::int64_t{64} << 10;

// Whether the file of the in-place `snapshot`, reached as the snapshot was made (from the
// folder's own directory, no link followed), is still the same file in the same state: its
// inode, size, mtime and ctime. A write to it, a rename onto it or its removal changes one.
bool in_place_content_unchanged(config::CedarFolderConfig& config, const snapshot::LocalSnapshot& snapshot);

class LocalSnapshotCreator {
public:
    // `cooperator` runs the content copy's slices; null for one of each call's own.
    LocalSnapshotCreator(config::CedarFolderConfig& config, async::Clock& clock,
                         async::Cooperator* cooperator = nullptr);

    // The new snapshot of `path` (inside the folder), once stored. The file is opened below the
    // folder's own directory without following any link and read through that descriptor.
    // Fails, storing nothing, with std::runtime_error "{relpath} is deleted but no parents
    // found" for a missing path that has no snapshot at all; with fs::UnsafePathError for a
    // symbolic link met at the path or on the way to it; with FolderRootUnavailable when the
    // folder's directory is gone or replaced.
    //
    // With `merged` (the snapshots of a conflict being resolved), those are parents too, after
    // the usual one, and the snapshot is stored together with the end of the relpath's conflict
    // (CedarFolderConfig::store_resolution_snapshot).
    asio::awaitable<std::shared_ptr<snapshot::LocalSnapshot>> create_local_snapshot(
        std::filesystem::path path, std::vector<grid::Capability> merged = {});

    // One path's outcome in a batch: the snapshot, or why it was not made.
    struct Made {
        std::shared_ptr<snapshot::LocalSnapshot> value;
        std::exception_ptr error;
    };
    // Each path as create_local_snapshot would (paths of different files), except that the new
    // stash files are flushed together, and the stash directory once, before any snapshot is
    // stored. A failure of one path is its own; the others are still stored.
    // `merged`, when not empty, holds each path's conflicting snapshots as create_local_snapshot
    // takes them (empty for an ordinary change).
    asio::awaitable<std::vector<Made>> create_local_snapshots(std::vector<std::filesystem::path> paths,
                                                             std::vector<std::vector<grid::Capability>> merged = {});

private:
    // The snapshot with its content stashed (not yet stored), and the path state to record.
    struct Prepared {
        std::shared_ptr<snapshot::LocalSnapshot> snapshot;
        std::optional<fs::PathState> state;
    };
    // The relpath of `path`, or config::APIError 406 when it is not below the folder.
    std::string relpath_of(const std::filesystem::path& path);
    asio::awaitable<Prepared> prepare(std::string relpath, config::CedarFolderConfig::SnapshotBase base,
                                      snapshot::StashFlush flush, std::vector<grid::Capability> merged);
    // What follows the storing of `snapshot`.
    void stored(const snapshot::LocalSnapshot& snapshot);
    // Makes the stash files of `prepared` durable; one that cannot be is dropped, its failure
    // put into `made`.
    asio::awaitable<void> flush_stashed(std::vector<std::optional<Prepared>>& prepared, std::vector<Made>& made);
    asio::awaitable<Prepared> make_snapshot(std::string relpath, std::vector<snapshot::SnapshotParent> parents,
                                            std::vector<std::string> raw_remote_parents,
                                            snapshot::StashFlush flush);

    config::CedarFolderConfig& config_;
    async::Clock& clock_;
    async::Cooperator* cooperator_;
};

class LocalSnapshotService : public async::Service, public ILocalSnapshotMaker {
public:
    LocalSnapshotService(async::Executor ex, config::CedarFolderConfig& config, LocalSnapshotCreator& creator);

    // The snapshot made for `path`. Refusals come back as a failed Completion (never thrown),
    // with config::APIError 406: "The path being added ''{path}'' is not within ''{folder}''"
    // for a path not strictly below the folder (also one whose directories lead out of the
    // folder through a symbolic link), "expected a regular file, '{path}' is a directory" for a
    // directory or a link to one. (The texts quote the quoted path: callers have always seen
    // the doubled quotes.) A path that does not exist is accepted: it becomes a deletion.
    async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> add_file(const std::filesystem::path& path) override;
    // add_file for the snapshot that resolves the path's conflict: `merged` are the
    // conflicting snapshots it descends from as well (LocalSnapshotCreator). It waits its turn
    // in the same queue, after the path's earlier changes.
    async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> add_resolution(
        const std::filesystem::path& path, std::vector<grid::Capability> merged) override;

    std::size_t queued() const { return queue_.queued(); }

protected:
    asio::awaitable<void> on_start() override;
    asio::awaitable<void> on_stop() override;

    // The most paths of one batch.
    static constexpr std::size_t max_batch = 256;

private:
    async::Executor ex_;
    config::CedarFolderConfig& config_;
    LocalSnapshotCreator& creator_;
    using Queue = BatchWorkQueue<std::filesystem::path, std::shared_ptr<snapshot::LocalSnapshot>>;
    Queue queue_;
    // The conflicting snapshots of queued resolutions, taken by the batch that makes them.
    std::map<std::filesystem::path, std::vector<grid::Capability>> merges_;
    // The folder's directory with its links resolved, once known.
    std::optional<std::filesystem::path> real_folder_;
};

}  // namespace cedar::engine
