#include "grove/upload_pipeline.h"

#include "async/completion.h"
#include "grove/bulk_hash.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace cedar::grove {

UploadLanes::UploadLanes() = default;

UploadLanes::~UploadLanes() { join(); }

void UploadLanes::join() {
    hashing_.join();
    writing_.join();
}

namespace {

struct Piece {
    std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(LargeUpload::piece_size);
    std::size_t size = 0;
    // Lanes that still have the piece (loop thread only).
    int lanes = 0;
};

}  // namespace

// What the lanes' jobs and their answers on the loop hold. The digest and the file are used
// by one lane each while the upload runs, and by the loop only once every piece is back.
struct LargeUpload::Shared {
    Shared(async::Executor loop, UploadLanes& lanes, std::unique_ptr<LargeObject> file)
        : loop(std::move(loop)), lanes(lanes), file(std::move(file)) {}

    async::Executor loop;
    UploadLanes& lanes;
    BulkSha256 hash;
    std::unique_ptr<LargeObject> file;

    // Loop thread only from here on.
    std::vector<std::shared_ptr<Piece>> free;
    std::shared_ptr<Piece> filling;
    std::size_t made = 0;
    std::size_t out = 0;
    std::uint64_t size = 0;
    std::exception_ptr error;
    // Woken when a piece comes back from both lanes.
    std::optional<async::Completion<void>> returned;

    void come_back(const std::shared_ptr<Piece>& piece, std::exception_ptr failure) {
        if (failure && !error) {
            error = failure;
        }
        if (--piece->lanes > 0) {
            return;
        }
        --out;
        free.push_back(piece);
        if (returned) {
            auto wake = std::move(*returned);
            returned.reset();
            wake.set_value();
        }
    }

    // Until the next piece comes back from both lanes.
    asio::awaitable<void> piece_returned() {
        if (!returned) {
            returned.emplace(loop);
        }
        auto wait = *returned;
        co_await wait.wait();
    }
};

LargeUpload::LargeUpload(async::Executor loop, UploadLanes& lanes, std::unique_ptr<LargeObject> file)
    : shared_(std::make_shared<Shared>(std::move(loop), lanes, std::move(file))) {}

// Jobs still queued keep the shared state; their answers find nobody waiting.
LargeUpload::~LargeUpload() = default;

asio::awaitable<char*> LargeUpload::next_piece() {
    auto& s = *shared_;
    while (s.free.empty() && s.made == pieces_in_flight) {
        if (s.error) {
            std::rethrow_exception(s.error);
        }
        co_await s.piece_returned();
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

void LargeUpload::send_piece(std::size_t size) {
    auto shared = shared_;
    auto piece = std::move(shared->filling);
    if (!piece) {
        throw std::logic_error("a piece is sent after next_piece");
    }
    if (size == 0) {
        shared->free.push_back(std::move(piece));
        return;
    }
    piece->size = size;
    piece->lanes = 2;
    ++shared->out;
    shared->size += size;
    // Counts as the loop's work until the piece is back: a loop that waits only for the lanes
    // has not run out of work.
    auto loop = asio::prefer(shared->loop, asio::execution::outstanding_work.tracked);
    auto job = [shared, piece, loop](auto work) {
        // The shared state moves back to the loop with the answer, so that it is never
        // destroyed on a lane thread.
        return [shared, piece, loop, work]() mutable {
            std::exception_ptr failure;
            try {
                work(*shared, std::string_view(piece->data.get(), piece->size));
            } catch (...) {
                failure = std::current_exception();
            }
            asio::post(loop, [shared = std::move(shared), piece = std::move(piece), failure] {
                shared->come_back(piece, failure);
            });
        };
    };
    asio::post(shared->lanes.hashing_, job([](Shared& s, std::string_view bytes) { s.hash.update(bytes); }));
    asio::post(shared->lanes.writing_, job([](Shared& s, std::string_view bytes) { s.file->write(bytes); }));
}

asio::awaitable<void> LargeUpload::add(std::string_view data) {
    while (!data.empty()) {
        char* piece = co_await next_piece();
        auto n = std::min(data.size(), piece_size);
        std::memcpy(piece, data.data(), n);
        send_piece(n);
        data.remove_prefix(n);
    }
}

std::uint64_t LargeUpload::size() const { return shared_->size; }

asio::awaitable<LargeUpload::Finished> LargeUpload::finish() {
    auto& s = *shared_;
    while (s.out > 0) {
        co_await s.piece_returned();
    }
    if (s.error) {
        std::rethrow_exception(s.error);
    }
    co_return Finished{s.hash.finish(), std::move(s.file)};
}

}  // namespace cedar::grove
