#include "net/file_send.h"

#include "fs/files.h"
#include "net/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace cedar::net {

namespace {

// One sendfile call moves at most this much, and after this much the loop lets the other
// work of the event loop run: a reader that keeps up would otherwise hold the loop for the
// whole file.
constexpr std::uint64_t sendfile_piece = 2 * 1024 * 1024;
constexpr std::uint64_t sendfile_turn = 8 * 1024 * 1024;

boost::system::error_code errno_code(int error) { return {error, boost::system::system_category()}; }

// sendfile(2) cannot be told not to raise SIGPIPE at a peer that has gone, as send(2) can
// (MSG_NOSIGNAL), and the signal would end the process. It is held back around the call and,
// when the call raised it, taken back: also when the call still reports bytes sent, as it
// does when the peer went away after the first part of a piece.
ssize_t sendfile_without_sigpipe(int socket, int fd, off_t* offset, std::size_t count) {
    sigset_t pipe_only;
    sigset_t previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = ::sendfile(socket, fd, offset, count);
    int error = errno;
    if (!was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        timespec now{};
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

asio::awaitable<FileSendResult> copy_file(Stream& stream, int fd, std::uint64_t offset, std::uint64_t length,
                                          Timeout limit) {
    fs::ChunkBuffer chunk(stream_chunk_size);
    while (offset < length) {
        ssize_t n = ::pread(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), length - offset),
                            static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            co_return FileSendResult{{}, true};
        }
        auto [ec, written] = co_await with_timeout(
            asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                              asio::as_tuple(asio::use_awaitable)),
            limit);
        if (ec) {
            co_return FileSendResult{ec, false};
        }
        offset += static_cast<std::uint64_t>(n);
    }
    co_return FileSendResult{};
}

}  // namespace

asio::awaitable<FileSendResult> send_file(Stream& stream, int fd, std::uint64_t length, Timeout limit) {
    if (stream.is_tls()) {
        co_return co_await copy_file(stream, fd, 0, length, limit);
    }
    auto& socket = stream.socket();
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) {
        co_return FileSendResult{ec, false};
    }
    off_t offset = 0;
    std::uint64_t since_turn = 0;
    while (static_cast<std::uint64_t>(offset) < length) {
        auto piece = std::min(sendfile_piece, length - static_cast<std::uint64_t>(offset));
        ssize_t n = sendfile_without_sigpipe(socket.native_handle(), fd, &offset, piece);
        if (n > 0) {
            since_turn += static_cast<std::uint64_t>(n);
            if (since_turn >= sendfile_turn) {
                since_turn = 0;
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            continue;
        }
        if (n == 0) {
            co_return FileSendResult{{}, true};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            since_turn = 0;
            auto [wait_error] = co_await with_timeout(
                socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable)), limit);
            if (wait_error) {
                co_return FileSendResult{wait_error, false};
            }
            continue;
        }
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            // A file system that cannot hand its pages to sendfile: the bytes go through here.
            co_return co_await copy_file(stream, fd, static_cast<std::uint64_t>(offset), length, limit);
        }
        co_return FileSendResult{errno_code(errno), false};
    }
    co_return FileSendResult{};
}

}  // namespace cedar::net
