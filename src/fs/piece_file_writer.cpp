#include "fs/piece_file_writer.h"

#include "async/completion.h"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace cedar::fs {

namespace {

// Direct writes want their buffer, offset and length aligned to the device's blocks; a page
// satisfies every device in use.
constexpr std::size_t direct_alignment = 4096;

// A direct write is done once the disk holds it in its own volatile cache, which the flush
// before the file is placed then has to empty, all of it at once. Flushing after every
// stretch of this size empties it while the rest arrives.
constexpr std::uint64_t flush_stretch = 64 * 1024 * 1024;

struct FreeAligned {
    void operator()(char* p) const { std::free(p); }
};

struct Piece {
    Piece() : data(static_cast<char*>(std::aligned_alloc(direct_alignment, PieceFileWriter::piece_size))) {
        if (!data) {
            throw std::bad_alloc();
        }
    }
    std::unique_ptr<char, FreeAligned> data;
    std::uint64_t offset = 0;
    std::size_t size = 0;
};

void pwrite_all(int fd, const char* data, std::size_t size, std::uint64_t offset, const std::filesystem::path& path) {
    while (size > 0) {
        auto n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("cannot write", path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

bool set_direct(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    flags = on ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

// What the write jobs and their answers on the loop hold; the descriptor stays open until the
// last job is done. Loop thread only, apart from `fd` and `path` (read by the jobs) and
// `direct` (turned off by a job whose direct write was refused).
struct PieceFileWriter::Shared {
    Shared(async::Executor loop, UniqueFd fd, std::filesystem::path path)
        : loop(std::move(loop)), fd(std::move(fd)), path(std::move(path)) {}

    async::Executor loop;
    UniqueFd fd;
    std::filesystem::path path;
    std::atomic<bool> direct{false};

    std::vector<std::shared_ptr<Piece>> free;
    std::shared_ptr<Piece> filling;
    std::size_t made = 0;
    std::size_t out = 0;
    std::uint64_t handed = 0;
    std::uint64_t expected = 0;
    bool ended = false;
    // The end of the last piece when its length is not block aligned: written through the
    // page cache once the direct writes are done.
    std::shared_ptr<Piece> tail;
    std::size_t tail_skip = 0;
    std::exception_ptr error;
    std::optional<async::Completion<void>> returned;

    void come_back(std::shared_ptr<Piece> piece, std::exception_ptr failure) {
        if (failure && !error) {
            error = failure;
        }
        --out;
        if (piece != tail) {
            free.push_back(std::move(piece));
        }
        if (returned) {
            auto wake = std::move(*returned);
            returned.reset();
            wake.set_value();
        }
    }

    asio::awaitable<void> wait_returned() {
        if (!returned) {
            returned.emplace(loop);
        }
        auto wait = *returned;
        co_await wait.wait();
    }
};

PieceFileWriter::PieceFileWriter(async::Executor loop, UniqueFd fd, std::filesystem::path path,
                                 std::uint64_t expected_size)
    : shared_(std::make_shared<Shared>(std::move(loop), std::move(fd), std::move(path))), threads_(pieces_in_flight) {
    auto& s = *shared_;
    s.expected = expected_size;
    s.direct = set_direct(s.fd.get(), true);
}

PieceFileWriter::~PieceFileWriter() { threads_.join(); }

bool PieceFileWriter::direct() const { return shared_->direct; }

asio::awaitable<char*> PieceFileWriter::next_piece() {
    auto& s = *shared_;
    if (s.ended) {
        throw std::logic_error("a piece after the last one");
    }
    if (s.made == 0 && s.expected > 0) {
        // Once content arrives (a refused download leaves the file empty). Writes inside the
        // file's size overwrite blocks already allocated, which the file system runs side by
        // side; writes that extend it run one at a time. A file system without fallocate
        // writes the pieces as they come.
        if (::fallocate(s.fd.get(), 0, 0, static_cast<off_t>(s.expected)) != 0) {
            s.expected = 0;
        }
    }
    while (s.free.empty() && s.made == pieces_in_flight && !s.error) {
        co_await s.wait_returned();
    }
    if (s.error) {
        std::rethrow_exception(s.error);
    }
    if (s.free.empty()) {
        s.free.push_back(std::make_shared<Piece>());
        ++s.made;
    }
    s.filling = std::move(s.free.back());
    s.free.pop_back();
    co_return s.filling->data.get();
}

void PieceFileWriter::write_piece(std::size_t size) {
    auto shared = shared_;
    auto piece = std::move(shared->filling);
    if (!piece || size > piece_size) {
        throw std::logic_error("write_piece without a piece from next_piece");
    }
    piece->offset = shared->handed;
    piece->size = size;
    shared->handed += size;
    if (size < piece_size) {
        shared->ended = true;
    }
    std::size_t whole = size;
    if (size % direct_alignment != 0) {
        // Only the last piece ends off a block: its aligned part goes now, the rest at the end.
        whole = size / direct_alignment * direct_alignment;
        shared->tail = piece;
        shared->tail_skip = whole;
    }
    if (whole == 0) {
        if (shared->tail != piece) {
            shared->free.push_back(std::move(piece));
        }
        return;
    }
    ++shared->out;
    bool flush_after = (piece->offset + whole) / flush_stretch != piece->offset / flush_stretch;
    auto loop = asio::prefer(shared->loop, asio::execution::outstanding_work.tracked);
    asio::post(threads_, [shared, piece, whole, flush_after, loop]() mutable {
        std::exception_ptr failure;
        try {
            int fd = shared->fd.get();
            auto n = ::pwrite(fd, piece->data.get(), whole, static_cast<off_t>(piece->offset));
            if (n < 0 && errno == EINVAL && shared->direct) {
                // Direct writes refused after all: this piece and the rest through the page cache.
                shared->direct = false;
                set_direct(fd, false);
                n = 0;
            }
            if (n < 0 && errno != EINTR) {
                throw_errno("cannot write", shared->path);
            }
            auto done = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
            pwrite_all(fd, piece->data.get() + done, whole - done, piece->offset + done, shared->path);
            if (flush_after) {
                // Only a head start for the caller's own flush, which reports what fails.
                ::fdatasync(fd);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // The shared state goes back to the loop with the answer and is never destroyed here.
        asio::post(loop, [shared = std::move(shared), piece = std::move(piece), failure]() mutable {
            shared->come_back(std::move(piece), failure);
        });
    });
}

asio::awaitable<UniqueFd> PieceFileWriter::finish() {
    auto& s = *shared_;
    while (s.out > 0) {
        co_await s.wait_returned();
    }
    if (s.error) {
        std::rethrow_exception(s.error);
    }
    if (s.tail) {
        if (s.direct) {
            set_direct(s.fd.get(), false);
        }
        pwrite_all(s.fd.get(), s.tail->data.get() + s.tail_skip, s.tail->size - s.tail_skip,
                   s.tail->offset + s.tail_skip, s.path);
        s.tail.reset();
    }
    if (s.handed != s.expected && ::ftruncate(s.fd.get(), static_cast<off_t>(s.handed)) != 0) {
        throw_errno("cannot truncate", s.path);
    }
    if (s.direct) {
        set_direct(s.fd.get(), false);
    }
    co_return std::move(s.fd);
}

}  // namespace cedar::fs
