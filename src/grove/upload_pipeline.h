// A large upload hashed and written off the loop thread while the loop receives the rest.
//
// Receiving a large object costs the node three things per byte: taking it from the socket,
// hashing it (its capability derives from the digest) and writing it into the store's file.
// On the loop thread alone they run one after another, and hashing and writing are most of
// it. UploadLanes gives the node a thread for each: the loop reads a piece (1 MiB) straight
// into a buffer, hands it to both lanes and reads the next piece into another buffer, while
// the hashing lane digests the pieces in order and the writing lane writes them in order.
// A few pieces at most are in flight; the loop waits for one to come back when all are out.
//
// Each lane touches only what a piece job holds (the piece, the digest, the object's file),
// never the node's state, and hands its outcome back on the loop. An upload dropped halfway
// (its client went away) leaves its queued jobs to finish on their own: they keep what they
// touch alive, and the object's file is removed once the last of them is done.
//
// The node owns the lanes; `join()` (after the server has stopped, before the store stops)
// waits for the jobs still queued, so none writes into a store that is being closed.
#pragma once

#include "async/asio.h"
#include "grove/backend.h"

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace cedar::grove {

class UploadLanes {
public:
    UploadLanes();
    ~UploadLanes();
    UploadLanes(const UploadLanes&) = delete;
    UploadLanes& operator=(const UploadLanes&) = delete;

    // Waits, blocking, until the jobs queued have run.
    void join();

private:
    friend class LargeUpload;
    asio::thread_pool hashing_{1};
    asio::thread_pool writing_{1};
};

class LargeUpload {
public:
    static constexpr std::size_t piece_size = 1024 * 1024;
    static constexpr std::size_t pieces_in_flight = 4;

    // Runs on `loop`; writes into `file`.
    LargeUpload(async::Executor loop, UploadLanes& lanes, std::unique_ptr<LargeObject> file);
    ~LargeUpload();
    LargeUpload(const LargeUpload&) = delete;
    LargeUpload& operator=(const LargeUpload&) = delete;

    // A buffer of piece_size bytes for the next piece, once one is free; the failure of a lane
    // is thrown here.
    asio::awaitable<char*> next_piece();
    // Hands the first `size` bytes of the buffer from next_piece() to the lanes.
    void send_piece(std::size_t size);
    // Copies `data` into pieces: for what was received before the upload turned out large.
    asio::awaitable<void> add(std::string_view data);

    std::uint64_t size() const;
    // Waits for the pieces in flight; the digest of everything sent and the object's file.
    struct Finished {
        std::string digest;
        std::unique_ptr<LargeObject> file;
    };
    asio::awaitable<Finished> finish();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace cedar::grove
