// RemoteSnapshotCacheService: the ancestry of the remote snapshots of one folder read so far,
// and a few of the snapshots themselves, in memory.
//
// Deciding whether another participant's snapshot is newer than ours, older, or a conflict
// needs the snapshots' histories, which live on the grid (each snapshot names its parents by
// capability). Reading a snapshot through the cache also reads its whole history, breadth
// first, one request after another. What is kept of it is the parent links of every snapshot
// met (engine/ancestry_index.h: a few dozen bytes each, never forgotten, since snapshots are
// immutable) and the last `kept` snapshots themselves; a snapshot no longer kept is read
// again when asked for, its history not. Everything starts empty in every process.
//
// A snapshot read through `get_snapshot_from_capability` enters the index only together with
// its whole history: when an ancestor cannot be read, nothing of that read is kept, so the
// snapshot is never handed out later as if its history were known (whoever took it would
// carry a history that nobody can check into every descendant).
//
// Snapshots recorded after our own uploads enter without their ancestors, whose versions may
// date from before a restart. `is_ancestor_of` therefore reads any ancestor it meets that is
// not read yet, one at a time, so its answer is always the one the fully read history gives;
// it does no I/O for a child whose history is known. What it reads this way is "partial" (its
// own history unread): `get_snapshot_from_capability` completes such a history before handing
// the snapshot out. An ancestor that cannot be read fails the call (AncestorUnreadable) rather
// than giving an answer.
//
// Created by the folder service; used by the remote scanner and the file state machines. The
// snapshot asked for is read first, beside other such reads; walking its history, and every
// other read, runs one at a time under the cache's lock. The GroveClient must outlive the
// cache. Loop thread only.
#pragma once

#include <cstddef>
#include <exception>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "async/asio.h"
#include "async/semaphore.h"
#include "engine/ancestry_index.h"
#include "engine/file_services.h"
#include "grid/capability.h"
#include "grid/grove_client.h"
#include "snapshot/snapshot.h"

namespace cedar::log {
class Action;
}  // namespace cedar::log

namespace cedar::engine {

// A parent named in a snapshot's history could not be read (the node failed, the snapshot is
// missing, its signature or format is refused). `cause` is that failure; `relpath` the path of
// the snapshot whose parent it is, empty when that snapshot is no longer kept.
class AncestorUnreadable : public std::runtime_error {
public:
    AncestorUnreadable(const std::string& relpath, std::exception_ptr cause);

    const std::string& relpath() const { return relpath_; }
    const std::exception_ptr& cause() const { return cause_; }

private:
    std::string relpath_;
    std::exception_ptr cause_;
};

// Whether a failed read of a snapshot will fail the same way whenever it is tried again: the
// node refused the request (a 4xx answer: missing, not a snapshot, ...), or what it returned is
// refused (format, size, signature), also for an ancestor. A node that fails (5xx) or cannot
// be reached, and a cancellation, are not permanent.
bool is_permanent_read_failure(const std::exception_ptr& failure);

class RemoteSnapshotCacheService final : public ISnapshotAncestry {
public:
    // Whole snapshots kept by default: enough for a poll's candidates and their current
    // versions being compared, small beside the index.
    static constexpr std::size_t default_kept = 64;

    RemoteSnapshotCacheService(async::Executor ex, grid::GroveClient& grove_client,
                               std::size_t kept = default_kept);
    RemoteSnapshotCacheService(const RemoteSnapshotCacheService&) = delete;
    RemoteSnapshotCacheService& operator=(const RemoteSnapshotCacheService&) = delete;

    // The snapshot `snapshot_cap` names, verified, with every ancestor read. Logged as the
    // action "cache-service:locate_snapshot" with the success field "cached" (whether it was
    // at hand without any read). A failure of the snapshot itself propagates as the reader
    // raised it; a failure of an ancestor is AncestorUnreadable. A failed call adds nothing.
    asio::awaitable<snapshot::RemoteSnapshot> get_snapshot_from_capability(grid::Capability snapshot_cap);

    // True when `target_cap` is `child_cap` or one of its ancestors. Reads `child_cap` and
    // ancestors that are not read yet; a history that names one snapshot along several paths
    // (or, if hostile, in a loop) is walked through each snapshot once.
    asio::awaitable<bool> is_ancestor_of(grid::Capability target_cap, grid::Capability child_cap) override;

    // Puts a snapshot we just published into the cache, without reading anything.
    void record_snapshot(const snapshot::RemoteSnapshot& snapshot) override;

    // Whether the snapshot has been read (or recorded), with its history or not.
    bool knows(const grid::Capability& snapshot_cap) const;
    // The kept snapshot, or null. The pointer stays valid until the cache next changes.
    const snapshot::RemoteSnapshot* find(const grid::Capability& snapshot_cap) const;
    // Snapshots read or recorded.
    std::size_t size() const { return index_.read_count(); }
    // Whole snapshots kept now.
    std::size_t kept() const { return kept_.size(); }

private:
    using Entry = AncestryIndex::Entry;

    // Reads one snapshot, verified; the caller holds the lock.
    asio::awaitable<snapshot::RemoteSnapshot> read(const grid::Capability& snapshot_cap);
    // Reads the snapshot (unless kept, or given as `early`, read already) and every ancestor
    // that is not read or whose own history is unread, breadth first, and adds them all once
    // the walk has succeeded; the caller holds the lock.
    asio::awaitable<snapshot::RemoteSnapshot> read_whole(const grid::Capability& snapshot_cap, log::Action& action,
                                                         std::optional<snapshot::RemoteSnapshot> early);
    // Takes the lock and reads one snapshot as partial, unless it is read by then.
    asio::awaitable<Entry> read_one(grid::Capability snapshot_cap);
    void keep(const AncestryIndex::Key& key, snapshot::RemoteSnapshot snapshot);
    const snapshot::RemoteSnapshot* find_kept(const AncestryIndex::Key& key) const;

    grid::GroveClient& grove_client_;
    async::AsyncLock lock_;
    AncestryIndex index_;
    // The last `limit_` snapshots used, most recent first.
    std::size_t limit_;
    std::list<std::pair<AncestryIndex::Key, snapshot::RemoteSnapshot>> kept_;
    std::map<AncestryIndex::Key, decltype(kept_)::iterator> kept_by_key_;
};

}  // namespace cedar::engine
