#include "engine/cedar_file_factory.h"

#include "async/cancelled.h"
#include "config/errors.h"
#include "engine/cedar_file.h"
#include "engine/local_snapshot_service.h"
#include "engine/remote_snapshot_cache.h"
#include "engine/uploader.h"
#include "fs/relpath.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace cedar::engine {

double system_random() {
    static std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

double RetryDelays::next() {
    constexpr double longest = 10.0;
    double base = std::min(std::pow(1.5, n_), longest);
    // Stop counting once the cap is reached, so the exponent never grows without bound.
    if (base < longest) {
        ++n_;
    }
    return base + random_();
}

// The real services behind the machines' interfaces.
struct CedarFileFactory::Adapters {
    struct Snapshots final : ILocalSnapshotMaker {
        explicit Snapshots(LocalSnapshotService& service) : service(service) {}
        async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> add_file(const std::filesystem::path& path) override {
            return service.add_file(path);
        }
        async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> add_resolution(
            const std::filesystem::path& path, std::vector<grid::Capability> merged) override {
            return service.add_resolution(path, std::move(merged));
        }
        LocalSnapshotService& service;
    };
    struct Uploads final : ISnapshotUploader {
        explicit Uploads(UploaderService& service) : service(service) {}
        async::Completion<snapshot::RemoteSnapshot> upload_snapshot(
            std::shared_ptr<snapshot::LocalSnapshot> snapshot) override {
            return service.upload_snapshot(std::move(snapshot));
        }
        UploaderService& service;
    };
    struct Ancestry final : ISnapshotAncestry {
        explicit Ancestry(RemoteSnapshotCacheService& cache) : cache(cache) {}
        asio::awaitable<bool> is_ancestor_of(grid::Capability target_cap, grid::Capability child_cap) override {
            // A gap in a history that will not close (a parent the node does not hold, or
            // refuses) cannot show either version to descend from the other: the machine then
            // sees them as diverged and keeps both, rather than failing the path for good. A
            // gap that may close (the node failing) still fails the check.
            std::exception_ptr failure;
            try {
                co_return co_await cache.is_ancestor_of(std::move(target_cap), std::move(child_cap));
            } catch (const AncestorUnreadable&) {
                failure = std::current_exception();
            }
            if (is_permanent_read_failure(failure)) co_return false;
            std::rethrow_exception(failure);
        }
        void record_snapshot(const snapshot::RemoteSnapshot& snapshot) override { cache.record_snapshot(snapshot); }
        RemoteSnapshotCacheService& cache;
    };

    Adapters(LocalSnapshotService& snapshots, UploaderService& uploader, RemoteSnapshotCacheService& cache)
        : snapshots(snapshots), uploads(uploader), ancestry(cache) {}

    Snapshots snapshots;
    Uploads uploads;
    Ancestry ancestry;
};

CedarFileFactory::CedarFileFactory(async::Executor ex, CedarFileParts parts)
    : ex_(ex),
      parts_(std::move(parts)),
      cedar_path_(parts_.config.cedar_path()),
      download_slots_(ex, download_slot_count),
      tasks_(ex, {}, fmt::format("cedar-files-{}", parts_.config.name())) {}

CedarFileFactory::CedarFileFactory(async::Executor ex, async::Clock& clock, config::CedarFolderConfig& config,
                                   grid::GroveClient& grove_client, status::FolderStatus status,
                                   LocalSnapshotService& local_snapshot_service, UploaderService& uploader,
                                   IWriteableParticipant& writer, RemoteSnapshotCacheService& cache,
                                   ICedarFolderFilesystem& filesystem)
    : CedarFileFactory(ex, std::make_unique<Adapters>(local_snapshot_service, uploader, cache), clock, config,
                       grove_client, std::move(status), writer, filesystem) {}

CedarFileFactory::CedarFileFactory(async::Executor ex, std::unique_ptr<Adapters> adapters, async::Clock& clock,
                                   config::CedarFolderConfig& config, grid::GroveClient& grove_client,
                                   status::FolderStatus status, IWriteableParticipant& writer,
                                   ICedarFolderFilesystem& filesystem)
    : ex_(ex),
      adapters_(std::move(adapters)),
      parts_{clock,     config,     grove_client,        std::move(status), adapters_->snapshots, adapters_->uploads,
             writer,    adapters_->ancestry, filesystem},
      cedar_path_(parts_.config.cedar_path()),
      download_slots_(ex, download_slot_count),
      tasks_(ex, {}, fmt::format("cedar-files-{}", parts_.config.name())) {}

CedarFileFactory::~CedarFileFactory() = default;

std::shared_ptr<CedarFile> CedarFileFactory::cedar_file_for(const std::filesystem::path& path) {
    auto relpath = fs::relpath_below(cedar_path_, path);
    if (!relpath) {
        throw config::APIError(406, fmt::format("'{}' is not a file inside '{}'", path.string(), cedar_path_.string()));
    }
    if (auto found = files_.find(*relpath); found != files_.end()) {
        return found->second;
    }
    if (files_.size() >= forget_at_) {
        forget_idle();
    }
    auto file = std::make_shared<CedarFile>(*this, cedar_path_ / *relpath, *relpath);
    if (!parts_.config.list_conflicts_for(*relpath).empty()) {
        file->deliver(CedarFile::Event(FileInput::existing_conflict));
    }
    file->log_transitions_ = true;
    files_.emplace(*relpath, file);
    return file;
}

void CedarFileFactory::forget_idle() {
    for (auto it = files_.begin(); it != files_.end();) {
        const auto& file = it->second;
        // Held elsewhere means someone may still give it input: dropping it then could leave two
        // machines for one path.
        const bool forgettable = file.use_count() == 1 && file->idle() && file->state() == FileState::up_to_date &&
                                 file->queued_local_updates() == 0 && file->queued_remote_updates() == 0;
        it = forgettable ? files_.erase(it) : std::next(it);
    }
    // Amortised: a sweep costs the map's size, and the next one waits until the map has doubled.
    forget_at_ = std::max(min_forget_size, 2 * files_.size());
}

asio::awaitable<void> CedarFileFactory::retry_wait(double seconds) {
    if (cancelled_) {
        throw async::Cancelled();
    }
    auto id = next_wait_++;
    auto sleep = tasks_.spawn(parts_.clock.sleep(seconds));
    waits_.emplace(id, sleep);
    std::exception_ptr error;
    try {
        co_await sleep.wait();
    } catch (...) {
        error = std::current_exception();
    }
    waits_.erase(id);
    if (error) {
        // The sleep goes on by itself if only this waiter was cancelled.
        sleep.cancel();
        std::rethrow_exception(error);
    }
}

void CedarFileFactory::cancel_waits() {
    cancelled_ = true;
    // Cancelling a wait ends its waiter, which leaves the registry; work on a copy.
    std::vector<async::Task<void>> pending;
    for (auto& [id, wait] : waits_) {
        pending.push_back(wait);
    }
    for (auto& wait : pending) {
        wait.cancel();
    }
}

asio::awaitable<void> CedarFileFactory::cancel() {
    cancel_waits();
    co_await finish();
}

asio::awaitable<void> CedarFileFactory::finish() {
    // A machine that was idle when looked at may have started work while another was awaited;
    // look again until one pass finds every machine idle.
    for (;;) {
        bool waited = false;
        std::vector<std::shared_ptr<CedarFile>> files;
        for (const auto& [relpath, file] : files_) {
            files.push_back(file);
        }
        for (const auto& file : files) {
            if (!file->idle()) {
                waited = true;
                co_await file->when_idle().wait();
            }
        }
        if (!waited) {
            files.clear();  // this pass's references would keep every machine
            forget_idle();
            co_return;
        }
    }
}

asio::awaitable<void> CedarFileFactory::stop() {
    // Not waiting for idleness here: a machine may still wait on a queue that has stopped.
    // Ending its coroutines sends it through its cancellation path.
    cancel_waits();
    co_await tasks_.stop();
}

}  // namespace cedar::engine
