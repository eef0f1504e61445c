// CedarFileFactory: one folder's file state machines (CedarFile, engine/cedar_file.h) and what
// they share.
//
// The factory makes one machine per relpath on first use. It keeps the machines that hold
// something (work in progress or queued, a conflict, a failure: a `failed` machine must go on
// ignoring its path) and forgets the others, idle and `up_to_date` with nothing queued and held
// by no one else, so that its memory follows the files being worked on rather than every
// relpath ever seen: such a machine is exactly what `cedar_file_for` would make again. They are
// forgotten when the map has doubled since the last sweep, and when `finish()` finds every
// machine idle. It holds what every machine of the folder uses: the folder's configuration
// and status, the snapshot and upload queues, the personal directory's writer, the snapshot
// cache, the filesystem writer, the download slots (5 content downloads of the folder at once)
// and the registry of retry waits, so that a stop can cut every wait short.
//
// The machines reach the snapshot queue, the uploader and the snapshot cache through the three
// small interfaces below. The constructor that takes the real services adapts them; tests give
// fakes instead.
//
// Stopping, by the folder service: `cancel()` (every pending and every later retry wait ends
// at once, and the machines concerned end `failed`; the machines are then allowed to become
// idle), then the folder's child services are stopped, then `stop()` ends whatever coroutines
// of the machines are still waiting (on a stopped snapshot queue, say). Everything here runs on
// the loop thread; the objects given to the constructor must outlive the factory.
#pragma once

#include "async/asio.h"
#include "async/clock.h"
#include "async/completion.h"
#include "async/semaphore.h"
#include "async/task_group.h"
#include "config/folder_config.h"
#include "engine/folder_writer.h"
#include "engine/participants.h"
#include "grid/capability.h"
#include "grid/grove_client.h"
#include "snapshot/snapshot.h"
#include "status/status.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cedar::engine {

class CedarFile;
class LocalSnapshotService;
class UploaderService;
class RemoteSnapshotCacheService;

// The folder's snapshot queue, as the machines use it (LocalSnapshotService::add_file).
class ILocalSnapshotMaker {
public:
    virtual ~ILocalSnapshotMaker() = default;
    virtual async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> add_file(const std::filesystem::path& path) = 0;
    // The snapshot that resolves the path's conflict (LocalSnapshotService::add_resolution).
    virtual async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> add_resolution(
        const std::filesystem::path& path, std::vector<grid::Capability> merged) = 0;
};

// The folder's upload queue (UploaderService::upload_snapshot). On success the local
// snapshot's `remote_snapshot` is set and the upload is recorded in the folder database.
class ISnapshotUploader {
public:
    virtual ~ISnapshotUploader() = default;
    virtual async::Completion<snapshot::RemoteSnapshot> upload_snapshot(
        std::shared_ptr<snapshot::LocalSnapshot> snapshot) = 0;
};

// The snapshot cache's ancestry questions (RemoteSnapshotCacheService).
class ISnapshotAncestry {
public:
    virtual ~ISnapshotAncestry() = default;
    // True when `target_cap` is `child_cap` or one of its ancestors.
    virtual asio::awaitable<bool> is_ancestor_of(grid::Capability target_cap, grid::Capability child_cap) = 0;
    // Remembers a snapshot we just published.
    virtual void record_snapshot(const snapshot::RemoteSnapshot& snapshot) = 0;
};

// Uniform in [0, 1): the random part of each retry delay.
using RandomSource = std::function<double()>;
double system_random();

// The delays between the attempts of one retrying operation: the n-th (from 0) is
// min(1.5^n, 10) seconds plus a random part in [0, 1) seconds.
class RetryDelays {
public:
    explicit RetryDelays(RandomSource random) : random_(std::move(random)) {}
    double next();

private:
    RandomSource random_;
    int n_ = 0;
};

// What the machines of one folder share; all owned elsewhere.
struct CedarFileParts {
    async::Clock& clock;
    config::CedarFolderConfig& config;
    grid::GroveClient& grove_client;
    status::FolderStatus status;
    ILocalSnapshotMaker& snapshots;
    ISnapshotUploader& uploader;
    IWriteableParticipant& writer;
    ISnapshotAncestry& cache;
    ICedarFolderFilesystem& filesystem;
    RandomSource random = system_random;
};

class CedarFileFactory {
public:
    static constexpr std::size_t download_slot_count = 5;

    CedarFileFactory(async::Executor ex, CedarFileParts parts);
    // The folder service's form: the real queues and cache, adapted.
    CedarFileFactory(async::Executor ex, async::Clock& clock, config::CedarFolderConfig& config,
                     grid::GroveClient& grove_client, status::FolderStatus status,
                     LocalSnapshotService& local_snapshot_service, UploaderService& uploader,
                     IWriteableParticipant& writer, RemoteSnapshotCacheService& cache,
                     ICedarFolderFilesystem& filesystem);
    ~CedarFileFactory();
    CedarFileFactory(const CedarFileFactory&) = delete;
    CedarFileFactory& operator=(const CedarFileFactory&) = delete;

    // The machine for `path`, an absolute path strictly below the folder directory (else
    // config::APIError 406). Made on first use: it starts `conflicted` when the folder
    // database lists a conflict for the relpath, otherwise `up_to_date`.
    std::shared_ptr<CedarFile> cedar_file_for(const std::filesystem::path& path);

    // Cancels every pending retry wait of the machines, and every one that begins from now
    // on, then waits as `finish()` does.
    asio::awaitable<void> cancel();
    // Completes when every machine made so far is idle, then forgets those that hold nothing.
    asio::awaitable<void> finish();
    // Cancels the retry waits as `cancel()` does and ends the machines' remaining coroutines
    // (without waiting for idleness). Call once the folder's child services have stopped,
    // before the factory goes away.
    asio::awaitable<void> stop();

    std::size_t pending_retry_waits() const { return waits_.size(); }
    // The machines held now.
    std::size_t size() const { return files_.size(); }

    // For the machines.
    const CedarFileParts& parts() const { return parts_; }
    async::Executor executor() const { return ex_; }
    async::TaskGroup& tasks() { return tasks_; }
    async::Semaphore& download_slots() { return download_slots_; }
    RetryDelays new_delays() const { return RetryDelays(parts_.random); }
    // Waits `seconds`, registered so that `cancel()` can end the wait (with async::Cancelled);
    // fails at once after `cancel()`.
    asio::awaitable<void> retry_wait(double seconds);

private:
    struct Adapters;
    static constexpr std::size_t min_forget_size = 64;

    void cancel_waits();
    void forget_idle();
    CedarFileFactory(async::Executor ex, std::unique_ptr<Adapters> adapters, async::Clock& clock,
                     config::CedarFolderConfig& config, grid::GroveClient& grove_client,
                     status::FolderStatus status, IWriteableParticipant& writer,
                     ICedarFolderFilesystem& filesystem);

    async::Executor ex_;
    std::unique_ptr<Adapters> adapters_;
    CedarFileParts parts_;
    std::filesystem::path cedar_path_;
    std::map<std::string, std::shared_ptr<CedarFile>> files_;
    std::size_t forget_at_ = min_forget_size;
    async::Semaphore download_slots_;
    std::map<std::uint64_t, async::Task<void>> waits_;
    std::uint64_t next_wait_ = 0;
    bool cancelled_ = false;
    async::TaskGroup tasks_;
};

}  // namespace cedar::engine
