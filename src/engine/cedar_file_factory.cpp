#include "engine/cedar_file_factory.h"

#include "async/cancelled.h"
#include "async/free_heap.h"
#include "config/errors.h"
#include "engine/cedar_file.h"
#include "fs/relpath.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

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

CedarFileFactory::CedarFileFactory(async::Executor ex, CedarFileParts parts)
    : ex_(ex),
      parts_(std::move(parts)),
      cedar_path_(parts_.config.cedar_path()),
      download_slots_(ex, download_slot_count),
      work_slots_(ex, files_in_flight),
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
    auto file = std::make_shared<CedarFile>(*this, *relpath);
    if (failed_.contains(*relpath)) {
        // No input leads to `failed` from a fresh machine: the one that failed did, earlier.
        file->state_ = FileState::failed;
    } else if (!parts_.config.list_conflicts_for(*relpath).empty()) {
        file->deliver(CedarFile::Event(FileInput::existing_conflict));
    }
    file->log_transitions_ = true;
    files_.emplace(*relpath, file);
    return file;
}

bool CedarFileFactory::forget_if_idle(const std::shared_ptr<CedarFile>& file) {
    // Held elsewhere means someone may still give it input: dropping it then could leave two
    // machines for one path.
    if (file.use_count() != 1 || !file->idle() || file->queued_local_updates() != 0 ||
        file->queued_remote_updates() != 0) {
        return false;
    }
    // A conflicted machine is made again from the conflict in the database.
    if (file->state() == FileState::failed) {
        failed_.insert(file->relpath());
    }
    return true;
}

void CedarFileFactory::forget_idle() {
    for (auto it = files_.begin(); it != files_.end();) {
        it = forget_if_idle(it->second) ? files_.erase(it) : std::next(it);
    }
    // Amortised: a sweep costs the map's size, and the next one waits until the map has doubled.
    forget_at_ = std::max(min_forget_size, 2 * files_.size());
}

void CedarFileFactory::became_idle(const std::shared_ptr<CedarFile>& file) {
    // Not now: the machine is still running the transition that made it idle.
    asio::post(ex_, [this, alive = std::weak_ptr<bool>(alive_), weak = std::weak_ptr<CedarFile>(file),
                     relpath = file->relpath()]() {
        if (alive.expired()) return;
        auto found = files_.find(relpath);
        if (found == files_.end() || weak.lock() != found->second) return;
        if (forget_if_idle(found->second)) files_.erase(found);
    });
}

asio::awaitable<async::Semaphore::Permit> CedarFileFactory::take_work_slot() {
    auto slot = co_await work_slots_.acquire();
    ++slots_since_trim_;
    co_return slot;
}

asio::awaitable<void> CedarFileFactory::wait_for_room() {
    auto slot = co_await work_slots_.acquire();
    slot.release();
}

void CedarFileFactory::return_work_slot(async::Semaphore::Permit& slot) {
    if (!slot.holds()) return;
    slot.release();
    // A burst of work has drained: what it allocated is free now, but the allocator keeps the
    // pages unless asked, and an idle daemon would go on holding its busiest moment.
    if (in_flight() == 0 && slots_since_trim_ >= trim_after_slots && !trim_pending_ && !tasks_.closed()) {
        trim_pending_ = true;
        tasks_.spawn(return_heap_when_quiet());
    }
}

asio::awaitable<void> CedarFileFactory::return_heap_when_quiet() {
    // A moment later, so that what the burst's callers free as it ends (a poll's candidates,
    // a scan's list) is free by then too.
    co_await parts_.clock.sleep(quiet_before_trim);
    trim_pending_ = false;
    if (in_flight() == 0) {
        slots_since_trim_ = 0;
        async::return_free_heap();
    }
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
