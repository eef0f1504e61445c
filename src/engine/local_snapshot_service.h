// Turning a path of the folder into a stored local snapshot.
//
// `LocalSnapshotCreator` does the work for one path: it probes the file, copies its content
// into the stash directory (or records a deletion), links the new snapshot to its predecessor
// (the youngest stored local snapshot of the path, else the path's current remote snapshot)
// and stores it together with the path state taken before the copy, in one transaction.
//
// `LocalSnapshotService` is the folder's queue in front of the creator: one snapshot at a time,
// in the order asked. The file state machines are its callers; they decide what happens after a
// failure (nothing is retried here).
#pragma once

#include "async/asio.h"
#include "async/clock.h"
#include "async/completion.h"
#include "async/cooperator.h"
#include "async/service.h"
#include "config/folder_config.h"
#include "engine/work_queue.h"
#include "snapshot/create_snapshot.h"
#include "snapshot/snapshot.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cedar::engine {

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

private:
    asio::awaitable<std::shared_ptr<snapshot::LocalSnapshot>> make_snapshot(
        std::string relpath, std::vector<snapshot::SnapshotParent> parents,
        std::vector<std::string> raw_remote_parents, bool resolves);

    config::CedarFolderConfig& config_;
    async::Clock& clock_;
    async::Cooperator* cooperator_;
};

class LocalSnapshotService : public async::Service {
public:
    LocalSnapshotService(async::Executor ex, config::CedarFolderConfig& config, LocalSnapshotCreator& creator);

    // The snapshot made for `path`. Refusals come back as a failed Completion (never thrown),
    // with config::APIError 406: "The path being added ''{path}'' is not within ''{folder}''"
    // for a path not strictly below the folder (also one whose directories lead out of the
    // folder through a symbolic link), "expected a regular file, '{path}' is a directory" for a
    // directory or a link to one. (The texts quote the quoted path: callers have always seen
    // the doubled quotes.) A path that does not exist is accepted: it becomes a deletion.
    async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> add_file(const std::filesystem::path& path);
    // add_file for the snapshot that resolves the path's conflict: `merged` are the
    // conflicting snapshots it descends from as well (LocalSnapshotCreator).
    async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> add_resolution(const std::filesystem::path& path,
                                                                                std::vector<grid::Capability> merged);

    std::size_t queued() const { return queue_.queued(); }

protected:
    asio::awaitable<void> on_start() override;
    asio::awaitable<void> on_stop() override;

private:
    struct Request {
        std::filesystem::path path;
        std::vector<grid::Capability> merged;
    };
    asio::awaitable<std::shared_ptr<snapshot::LocalSnapshot>> process(const Request& request);

    async::Executor ex_;
    config::CedarFolderConfig& config_;
    LocalSnapshotCreator& creator_;
    SerialWorkQueue<Request, std::shared_ptr<snapshot::LocalSnapshot>> queue_;
};

}  // namespace cedar::engine
