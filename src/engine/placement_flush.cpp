/*
 * Gathers flush requests into batches and gives each caller the result of its own entry. Both
 * public calls go through flush(), which queues the descriptor with a completion, starts drive()
 * if it is not running, and waits. drive() takes the whole queue, runs flush_batch() on the
 * offload or inline, then settles each completion, until the queue is empty. The queue and the
 * driving flag are touched only in these coroutines; the job sees only its own copies and a shared
 * error list.
 */
#include "engine/placement_flush.h"

#include "async/cancelled.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <system_error>
#include <utility>

namespace cedar::engine {

namespace {

// For each entry of the batch, 0 or the errno of its flush.
void flush_batch(const std::vector<std::shared_ptr<fs::UniqueFd>>& fds, const std::vector<bool>& directories,
                 const std::vector<std::filesystem::path>& paths, std::vector<int>& errors) {
    errors.assign(fds.size(), 0);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // A length of 0 means up to the end of the file. This only starts the writeback, so its
        // result is not looked at; the fsync below decides success.
        if (!directories[i]) ::sync_file_range(fds[i]->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!directories[i] && ::fsync(fds[i]->get()) != 0) errors[i] = errno;
    }
    // The directories after the files: a file renamed into place before its flush ended could
    // otherwise appear, after a power loss, without its content.
    std::map<std::filesystem::path, int> flushed;
    // Equal paths share the first entry's fsync and its result. For file a, directory d, file b,
    // directory d, entry 1 flushes d and entry 3 copies its outcome: if that fails with EIO,
    // errors is {0, EIO, 0, EIO}.
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!directories[i]) continue;
        auto [found, first] = flushed.try_emplace(paths[i], 0);
        if (first) found->second = ::fsync(fds[i]->get()) == 0 ? 0 : errno;
        errors[i] = found->second;
    }
}

}  // namespace

PlacementFlush::PlacementFlush(async::Executor ex, config::Offload* offload)
    : ex_(ex), offload_(offload), tasks_(ex, {}, "placement-flush") {}

asio::awaitable<void> PlacementFlush::flush_file(fs::UniqueFd fd, std::filesystem::path path) {
    co_await flush(false, std::move(fd), std::move(path));
}

asio::awaitable<void> PlacementFlush::flush_directory(fs::UniqueFd fd, std::filesystem::path path) {
    co_await flush(true, std::move(fd), std::move(path));
}

asio::awaitable<void> PlacementFlush::flush(bool directory, fs::UniqueFd fd, std::filesystem::path path) {
    async::Completion<void> done(ex_);
    pending_.push_back({directory, std::make_shared<fs::UniqueFd>(std::move(fd)), std::move(path), done});
    if (!driving_) {
        // Set before the spawn, so that further requests only join the queue and a second driver
        // never runs beside this one.
        driving_ = true;
        tasks_.spawn(drive());
    }
    co_await done.wait();
}

asio::awaitable<void> PlacementFlush::drive() {
    // Everything that is ready to run on this turn may still ask, and share the first batch.
    co_await asio::post(ex_, asio::use_awaitable);
    while (!pending_.empty()) {
        // Emptied before the first suspension of this round: requests arriving during the flush
        // form the next batch.
        auto batch = std::exchange(pending_, {});
        std::vector<std::shared_ptr<fs::UniqueFd>> fds;
        std::vector<bool> directories;
        std::vector<std::filesystem::path> paths;
        for (const auto& entry : batch) {
            fds.push_back(entry.fd);
            directories.push_back(entry.directory);
            paths.push_back(entry.path);
        }
        // Shared with the job, like the descriptors, so both outlive this frame if the wait ends
        // before the job does.
        auto errors = std::make_shared<std::vector<int>>();
        std::exception_ptr failure;
        try {
            // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
            std::function<void()> job = [fds, directories, paths, errors] {
                flush_batch(fds, directories, paths, *errors);
            };
            if (offload_) {
                co_await offload_->run(std::move(job));
            } else {
                job();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        ++batches_;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto& done = batch[i].done;
            // An exception from the job itself fails every caller of the batch; an errno fails
            // only its own entry.
            if (failure) {
                done.set_exception(failure);
            } else if (int error = i < errors->size() ? (*errors)[i] : 0; error != 0) {
                done.set_exception(std::make_exception_ptr(std::filesystem::filesystem_error(
                    "cannot flush", batch[i].path, std::error_code(error, std::generic_category()))));
            } else {
                done.set_value();
            }
        }
        // Other failures leave the loop running for later requests.
        if (failure && async::is_cancellation(failure)) break;
    }
    // Nothing suspends between the empty check and this line, so no request can slip in unserved.
    driving_ = false;
}

}  // namespace cedar::engine
