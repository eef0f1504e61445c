/*
 * Callers of flush() wait on one shared completion held in pending_, and the first of them starts
 * drive(), with driving_ keeping a second driver from starting. drive() yields one turn, then
 * takes the completion, runs the flush through the offload and resolves it with success or the
 * error. It loops while new callers have filled pending_ meanwhile.
 */
#include "config/group_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace cedar::config {

namespace {

int flush_if_present(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    int error = ::fdatasync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

}  // namespace

GroupFlush::GroupFlush(async::Executor ex, Offload& offload, std::filesystem::path path)
    : GroupFlush(ex, offload, [path = std::move(path)] { return flush_if_present(path); }) {}

GroupFlush::GroupFlush(async::Executor ex, Offload& offload, FlushFile flush_file)
    : ex_(ex), offload_(offload), flush_file_(std::move(flush_file)), tasks_(ex, {}, "group-flush") {}

asio::awaitable<void> GroupFlush::flush() {
    if (!pending_) pending_.emplace(ex_);
    // A copy is needed because drive() empties pending_ before the flush ends.
    auto mine = *pending_;
    if (!driving_) {
        driving_ = true;
        tasks_.spawn(drive());
    }
    co_await mine.wait();
}

asio::awaitable<void> GroupFlush::drive() {
    // Everything that is ready to run on this turn may still ask, and share the first flush.
    co_await asio::post(ex_, asio::use_awaitable);
    while (pending_) {
        // Taking the completion out before the flush starts means that a caller arriving during it
        // opens a new pending_ and gets a later flush, one that covers its commit.
        auto batch = std::move(*pending_);
        pending_.reset();
        auto error = std::make_shared<int>(0);
        try {
            // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
            std::function<void()> job = [flush_file = flush_file_, error] { *error = flush_file(); };
            co_await offload_.run(std::move(job));
        } catch (...) {
            batch.set_exception(std::current_exception());
            driving_ = false;
            throw;
        }
        ++flushes_;
        if (*error != 0) {
            batch.set_exception(std::make_exception_ptr(
                std::system_error(*error, std::generic_category(), "flushing the folder database")));
        } else {
            batch.set_value();
        }
    }
    driving_ = false;
}

}  // namespace cedar::config
