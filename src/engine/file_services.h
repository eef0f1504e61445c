// What a folder's file state machines (CedarFile) ask of the folder's queues and snapshot
// cache. The real services implement these interfaces themselves (LocalSnapshotService,
// UploaderService, RemoteSnapshotCacheService); unit tests of the machine give fakes.
#pragma once

#include "async/asio.h"
#include "async/completion.h"
#include "grid/capability.h"
#include "snapshot/snapshot.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace cedar::engine {

// The folder's snapshot queue: the local snapshot made and stored for `path`.
class ILocalSnapshotMaker {
public:
    virtual ~ILocalSnapshotMaker() = default;
    virtual async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> add_file(const std::filesystem::path& path) = 0;
    // The snapshot that resolves the path's conflict: `merged`, the conflicting snapshots, are
    // its parents too, and it is stored together with the end of the conflict.
    virtual async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> add_resolution(
        const std::filesystem::path& path, std::vector<grid::Capability> merged) = 0;
};

// The folder's upload queue. On success the local snapshot's `remote_snapshot` is set and the
// upload is recorded in the folder database.
class ISnapshotUploader {
public:
    virtual ~ISnapshotUploader() = default;
    virtual async::Completion<snapshot::RemoteSnapshot> upload_snapshot(
        std::shared_ptr<snapshot::LocalSnapshot> snapshot) = 0;
};

// The ancestry questions about remote snapshots.
class ISnapshotAncestry {
public:
    virtual ~ISnapshotAncestry() = default;
    // True when `target_cap` is `child_cap` or one of its ancestors. Fails (AncestorUnreadable,
    // engine/remote_snapshot_cache.h) when a snapshot of the history between cannot be read.
    virtual asio::awaitable<bool> is_ancestor_of(grid::Capability target_cap, grid::Capability child_cap) = 0;
    // Remembers a snapshot we just published.
    virtual void record_snapshot(const snapshot::RemoteSnapshot& snapshot) = 0;
};

}  // namespace cedar::engine
