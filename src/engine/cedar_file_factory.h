// CedarFileFactory: one folder's file state machines (CedarFile, engine/cedar_file.h) and what
// they share.
//
// The factory makes one machine per relpath on first use and holds it only while it is busy
// (or held by someone else): a machine that becomes idle is forgotten on the next turn of the
// loop, so that memory follows the files being worked on rather than every relpath ever seen.
// What an idle machine knows is made again when the path is next used: a conflict from the
// folder database, a failure (a `failed` machine must go on ignoring its path until the next
// start) from the set of failed relpaths kept here. `finish()` also forgets every idle machine
// once all of them are idle.
//
// At most `files_in_flight` machines upload or download at once; the others wait for a slot,
// holding little more than their input, so that a folder of many changed files does not hold
// every file's transfer state at the same time. A machine holds its slot until it is idle
// again. When no slot has been taken for a second after the last came back from a burst of
// work, the heap freed by that work is returned to the system.
//
// It holds what every machine of the folder uses: the folder's configuration and status, the
// snapshot and upload queues, the personal directory's writer, the snapshot cache, the
// filesystem writer, the download slots (`download_slot_count` content downloads of the folder at once) and the
// registry of retry waits, so that a stop can cut every wait short. The queues and the cache
// are reached through the interfaces of engine/file_services.h, which the real services
// implement and unit tests fake.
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
#include "engine/file_services.h"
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
#include <unordered_set>

namespace cedar::engine {

class CedarFile;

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
    // Content downloads of the folder at once. Many small files arrive together, so that their
    // placements share flushes (engine/placement_flush.h) and their links share requests; a
    // large file's download streams, whatever else runs beside it.
    static constexpr std::size_t download_slot_count = 16;

    // Machines uploading or downloading at once.
    static constexpr std::size_t files_in_flight = 256;

    CedarFileFactory(async::Executor ex, CedarFileParts parts);
    ~CedarFileFactory();
    CedarFileFactory(const CedarFileFactory&) = delete;
    CedarFileFactory& operator=(const CedarFileFactory&) = delete;

    // The machine for `path`, an absolute path strictly below the folder directory (else
    // config::APIError 406). Made when none is held: it starts `conflicted` when the folder
    // database lists a conflict for the relpath, `failed` when a machine of the relpath failed
    // earlier in this process, otherwise `up_to_date`.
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
    // Machines holding an upload or download slot.
    std::size_t in_flight() const { return files_in_flight - work_slots_.available(); }

    // For the machines.
    const CedarFileParts& parts() const { return parts_; }
    const std::filesystem::path& folder_path() const { return cedar_path_; }
    async::Executor executor() const { return ex_; }
    async::TaskGroup& tasks() { return tasks_; }
    async::Semaphore& download_slots() { return download_slots_; }
    RetryDelays new_delays() const { return RetryDelays(parts_.random); }
    // Waits `seconds`, registered so that `cancel()` can end the wait (with async::Cancelled);
    // fails at once after `cancel()`.
    asio::awaitable<void> retry_wait(double seconds);
    // One of the `files_in_flight` slots, for a machine about to make a snapshot, upload or
    // download.
    asio::awaitable<async::Semaphore::Permit> take_work_slot();
    // Completes once a slot is free (taking none), in turn with the machines waiting for one:
    // for a caller about to hand many files over, so that they wait as paths rather than as
    // machines.
    asio::awaitable<void> wait_for_room();
    // Gives a machine's slot back once it is idle again.
    void return_work_slot(async::Semaphore::Permit& slot);
    // Called by a machine that has just become idle: it is forgotten on a later turn unless it
    // is busy again or held elsewhere by then.
    void became_idle(const std::shared_ptr<CedarFile>& file);

private:
    static constexpr std::size_t min_forget_size = 64;
    // Slots taken since the heap was last returned, below which a drained burst is too small
    // to be worth returning the heap for.
    static constexpr std::size_t trim_after_slots = 16;
    static constexpr double quiet_before_trim = 1.0;

    void cancel_waits();
    void forget_idle();
    // Whether the machine may be dropped now: idle, nothing queued, held by no one else. A
    // failed one's relpath is remembered.
    bool forget_if_idle(const std::shared_ptr<CedarFile>& file);
    asio::awaitable<void> return_heap_when_quiet();

    async::Executor ex_;
    CedarFileParts parts_;
    std::filesystem::path cedar_path_;
    std::map<std::string, std::shared_ptr<CedarFile>> files_;
    std::unordered_set<std::string> failed_;
    std::size_t forget_at_ = min_forget_size;
    async::Semaphore download_slots_;
    async::Semaphore work_slots_;
    std::size_t slots_since_trim_ = 0;
    bool trim_pending_ = false;
    // Lets a posted forget see whether the factory still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::map<std::uint64_t, async::Task<void>> waits_;
    std::uint64_t next_wait_ = 0;
    bool cancelled_ = false;
    async::TaskGroup tasks_;
};

}  // namespace cedar::engine
