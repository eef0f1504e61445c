// GenerationWaits: listings that wait for a mutable directory to change (the "long-poll"
// extension).
//
// A client that holds a directory's generation asks for the listing with `wait=SECONDS`; the
// node holds the request until the directory's generation is no longer the one the client has,
// or until SECONDS pass. This class keeps those waiting requests and wakes them.
//
// Where changes come from: whatever commits links calls `notify(storage_index, generation)`
// once the change is durable (the node after its store answered a link; a storage backend's
// change observer does the same). Changes that no notification reports (another gateway writing
// to a shared backend) are still seen: every waiter reads the generation again every
// `recheck_seconds`, through the function it was given.
//
// Waiting requests hold a connection each, so they have a budget of their own
// (`max_waiting`), kept below the server's connection limit: when it is used up, `wait` returns
// at once, as a wait that timed out would, and the client simply asks again later. Plain
// requests therefore always find room.
//
// Cancellation (the server stopping, the client going away) ends a wait with the cancellation,
// and the waiter is forgotten. Loop thread only.
#pragma once

#include "async/asio.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>

namespace cedar::grove {

class GenerationWaits {
public:
    // The directory's current generation; null when the directory is gone.
    using Current = std::function<asio::awaitable<std::optional<std::int64_t>>()>;

    // The longest wait a client may ask for, in seconds.
    static constexpr int max_wait_seconds = 60;
    // Waiting requests at once (the server serves 128 connections).
    static constexpr std::size_t default_max_waiting = 64;
    // How often a waiter reads the generation itself, for changes nobody notifies.
    static constexpr std::chrono::milliseconds recheck_interval{2000};

    explicit GenerationWaits(async::Executor ex, std::size_t max_waiting = default_max_waiting)
        : ex_(std::move(ex)), max_waiting_(max_waiting) {}

    // Waits until the generation of `storage_index` differs from `known` or `timeout` passes.
    // Returns the generation then current (null: the directory is gone), or `known` at the
    // timeout and when no room is left for another waiter.
    asio::awaitable<std::optional<std::int64_t>> wait(std::string storage_index, std::int64_t known,
                                                      std::chrono::milliseconds timeout, Current current);

    // A durable change of `storage_index`, now at `generation`: wakes its waiters.
    void notify(const std::string& storage_index, std::int64_t generation);

    std::size_t waiting() const { return waiting_; }

private:
    struct Waiter;
    async::Executor ex_;
    std::size_t max_waiting_;
    std::size_t waiting_ = 0;
    std::map<std::string, std::list<Waiter*>> waiters_;
};

}  // namespace cedar::grove
