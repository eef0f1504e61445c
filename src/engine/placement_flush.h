// PlacementFlush: the flushes that make downloads placed in a folder durable, shared by the
// downloads placed at about the same time.
//
// Each placed download needs its content (with its times) flushed before it is renamed into
// place, and the directory it lands in flushed after. One at a time on the loop, that is two
// waits on the disk per file. Here the flushes asked for on one turn of the loop, and those
// asked for while a batch is being flushed, go to the disk together, on the folder's flush
// worker (config/offload.h): writeback of every file is started before the first is waited
// for, so the filesystem commits them in one journal transaction, and a directory named by
// many callers is flushed once for all of them. A caller's flush has completed when the
// awaited call returns; a failure fails only the callers whose file or directory it was, as
// std::filesystem::filesystem_error naming the path.
//
// Without an Offload (or before its worker runs) the batch still runs, on the loop. Runs on
// the loop thread; the descriptors are handed over and closed once flushed.
#pragma once

#include "async/asio.h"
#include "async/completion.h"
#include "async/task_group.h"
#include "config/offload.h"
#include "fs/files.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace cedar::engine {

class PlacementFlush {
public:
    explicit PlacementFlush(async::Executor ex, config::Offload* offload = nullptr);
    PlacementFlush(const PlacementFlush&) = delete;
    PlacementFlush& operator=(const PlacementFlush&) = delete;

    // `fd` is open on the regular file `path`; flushes its data, size and times.
    asio::awaitable<void> flush_file(fs::UniqueFd fd, std::filesystem::path path);
    // `fd` is open (for reading) on the directory `path`; flushes its entries. Callers naming
    // the same `path` in one batch share one flush.
    asio::awaitable<void> flush_directory(fs::UniqueFd fd, std::filesystem::path path);

    // How many batches have been flushed.
    std::size_t batches() const { return batches_; }

private:
    struct Pending {
        bool directory;
        std::shared_ptr<fs::UniqueFd> fd;
        std::filesystem::path path;
        async::Completion<void> done;
    };
    asio::awaitable<void> flush(bool directory, fs::UniqueFd fd, std::filesystem::path path);
    asio::awaitable<void> drive();

    async::Executor ex_;
    config::Offload* offload_;
    std::vector<Pending> pending_;
    bool driving_ = false;
    std::size_t batches_ = 0;
    async::TaskGroup tasks_;
};

}  // namespace cedar::engine
