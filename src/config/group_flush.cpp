#include "config/group_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

GroupFlush::GroupFlush(async::Executor ex, std::filesystem::path path)
    : GroupFlush(ex, [path = std::move(path)] { return flush_if_present(path); }) {}

GroupFlush::GroupFlush(async::Executor ex, FlushFile flush_file)
    : ex_(ex), flush_file_(std::move(flush_file)), tasks_(ex, {}, "group-flush") {}

asio::awaitable<void> GroupFlush::flush() {
    if (!pending_) {
        pending_.emplace(ex_);
        tasks_.spawn(run_flush());
    }
    auto mine = *pending_;
    co_await mine.wait();
}

asio::awaitable<void> GroupFlush::run_flush() {
    // Everything that is ready to run on this turn may still ask, and share this flush.
    co_await asio::post(ex_, asio::use_awaitable);
    auto batch = std::move(*pending_);
    pending_.reset();
    const int error = flush_file_();
    ++flushes_;
    if (error != 0) {
        batch.set_exception(std::make_exception_ptr(
            std::system_error(error, std::generic_category(), "flushing the folder database")));
    } else {
        batch.set_value();
    }
}

}  // namespace cedar::config
