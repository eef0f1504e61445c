// GroupFlush: makes the commits made so far durable, one flush serving every caller that asks
// before it runs.
//
// A folder database commits most of its transactions without waiting for the disk (see
// Durability in config/database.h): what such a commit records is safe from a killed process at
// once, and from a power loss only once the write-ahead log has been flushed. Whoever is about
// to tell someone about a commit (answer a request, remove the last copy of something the
// commit no longer names) first awaits `flush()`. The flush runs on a later turn of the loop,
// so that every caller of this turn (the machines whose answers arrived together) shares it.
// A failed flush fails every caller it served with std::system_error.
//
// Runs on the loop thread; the flush itself blocks the loop while it runs, as a durable commit
// does.
#pragma once

#include "async/asio.h"
#include "async/completion.h"
#include "async/task_group.h"
#include "config/offload.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

namespace cedar::config {

class GroupFlush {
public:
    // Flushes the file's data to the disk; returns 0 or an errno value.
    using FlushFile = std::function<int()>;

    // The flush of `path` (the database's write-ahead log): fdatasync, nothing when it does not
    // exist (no commit is waiting in a log that is not there).
    GroupFlush(async::Executor ex, Offload& offload, std::filesystem::path path);
    GroupFlush(async::Executor ex, Offload& offload, FlushFile flush_file);
    GroupFlush(const GroupFlush&) = delete;
    GroupFlush& operator=(const GroupFlush&) = delete;

    // Completes once a flush that began after this call has ended.
    asio::awaitable<void> flush();

    // How many flushes have run.
    std::size_t flushes() const { return flushes_; }

private:
    asio::awaitable<void> drive();

    async::Executor ex_;
    Offload& offload_;
    FlushFile flush_file_;
    async::TaskGroup tasks_;
    // The flush the next callers wait for, not begun yet.
    std::optional<async::Completion<void>> pending_;
    bool driving_ = false;
    std::size_t flushes_ = 0;
};

}  // namespace cedar::config
