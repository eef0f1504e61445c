// PieceFileWriter: writes a large file that arrives in order, piece by piece, off the loop
// thread and past the page cache.
//
// Written through the page cache, a large download costs its receiver about as much again as
// receiving it: every page of the file is allocated, cleared and copied into. With O_DIRECT
// the disk takes the bytes straight from the buffers they were received into. The writes run
// on threads of the writer's own, a few at once so that the disk always has the next one,
// while the loop receives the following pieces; the loop waits for a buffer only when all of
// them are out.
//
// The file is given the size announced for it when the first piece is asked for, so that the
// writes land inside it and run side by side, and is cut to what was handed in at the end. Where the file
// system refuses direct writes, the same pieces go through the page cache instead (still off
// the loop). Nothing is flushed: the caller flushes the file when it must be durable, as for
// any file written the ordinary way.
//
// Used on the loop thread. Dropping a writer before `finish` waits (blocking) for the writes
// still running, at most `pieces_in_flight` of them; the file then holds whatever they wrote.
#pragma once

#include "async/asio.h"
#include "fs/files.h"

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace cedar::fs {

class PieceFileWriter {
public:
    static constexpr std::size_t piece_size = 1024 * 1024;
    static constexpr std::size_t pieces_in_flight = 4;

    // `fd` is open for writing at an empty file; `expected_size` is the size it is announced
    // to have.
    PieceFileWriter(async::Executor loop, UniqueFd fd, std::filesystem::path path, std::uint64_t expected_size);
    ~PieceFileWriter();
    PieceFileWriter(const PieceFileWriter&) = delete;
    PieceFileWriter& operator=(const PieceFileWriter&) = delete;

    // Whether the pieces bypass the page cache (else the file system refused direct writes).
    bool direct() const;

    // A buffer of piece_size bytes for the next piece, once one is free. A failed write is
    // thrown here (std::filesystem::filesystem_error).
    asio::awaitable<char*> next_piece();
    // Hands in the first `size` bytes of the buffer from next_piece(), to follow what was
    // handed in before. A piece shorter than piece_size is the last one.
    void write_piece(std::size_t size);

    // Waits for every write, cuts the file to the bytes handed in and gives the descriptor
    // back. Throws the first failed write.
    asio::awaitable<UniqueFd> finish();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    boost::asio::thread_pool threads_;
};

}  // namespace cedar::fs
