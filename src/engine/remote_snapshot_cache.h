// RemoteSnapshotCacheService: the remote snapshots of one folder read so far, kept in memory
// by capability, and the ancestry questions answered from them.
//
// Deciding whether another participant's snapshot is newer than ours, older, or a conflict
// needs the snapshots' histories, which live on the grid (each snapshot names its parents by
// capability). Reading a snapshot through the cache also reads its whole history, breadth
// first, one request after another; the cache never evicts (snapshots are immutable) and
// starts empty in every process.
//
// A snapshot read through `get_snapshot_from_capability` enters the cache only together with
// its whole history: when an ancestor cannot be read, nothing of that read is kept, so the
// snapshot is never handed out later as if its history were known (whoever took it would
// carry a history that nobody can check into every descendant).
//
// Snapshots recorded after our own uploads enter without their ancestors, whose versions may
// date from before a restart. `is_ancestor_of` therefore reads any ancestor it meets that is
// not cached, one at a time, so its answer is always the one the fully read history gives; it
// does no I/O for a child whose history is cached. What it reads this way is cached as
// "partial" (its own history unread): `get_snapshot_from_capability` completes such a history
// before handing the snapshot out. An ancestor that cannot be read fails the call
// (AncestorUnreadable) rather than giving an answer.
//
// Created by the folder service; used by the remote scanner and the file state machines. Reads
// of one folder run one at a time under the cache's lock. The GroveClient must outlive the
// cache. Loop thread only.
#pragma once

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "async/asio.h"
#include "async/semaphore.h"
#include "grid/capability.h"
#include "grid/grove_client.h"
#include "snapshot/snapshot.h"

namespace cedar::log {
class Action;
}  // namespace cedar::log

namespace cedar::engine {

// A parent named in a snapshot's history could not be read (the node failed, the snapshot is
// missing, its signature or format is refused). `cause` is that failure.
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

class RemoteSnapshotCacheService {
public:
    RemoteSnapshotCacheService(async::Executor ex, grid::GroveClient& grove_client);
    RemoteSnapshotCacheService(const RemoteSnapshotCacheService&) = delete;
    RemoteSnapshotCacheService& operator=(const RemoteSnapshotCacheService&) = delete;

    // The snapshot `snapshot_cap` names, verified, with every ancestor cached. Logged as the
    // action "cache-service:locate_snapshot" with the success field "cached" (whether it was
    // cached already). A failure of the snapshot itself propagates as the reader raised it; a
    // failure of an ancestor is AncestorUnreadable. A failed call caches nothing.
    asio::awaitable<snapshot::RemoteSnapshot> get_snapshot_from_capability(grid::Capability snapshot_cap);

    // True when `target_cap` is `child_cap` or one of its ancestors. Reads `child_cap` and
    // ancestors that are not cached; a history that names one snapshot along several paths
    // (or, if hostile, in a loop) is walked through each snapshot once.
    asio::awaitable<bool> is_ancestor_of(grid::Capability target_cap, grid::Capability child_cap);

    // Puts a snapshot we just published into the cache, without reading anything.
    void record_snapshot(const snapshot::RemoteSnapshot& snapshot);

    // The cached snapshot, or null. The pointer stays valid for the cache's life.
    const snapshot::RemoteSnapshot* find(const grid::Capability& snapshot_cap) const;
    std::size_t size() const { return cached_.size(); }

private:
    // Reads one snapshot and caches it as partial; the caller holds the lock.
    asio::awaitable<const snapshot::RemoteSnapshot*> read_and_cache(grid::Capability snapshot_cap);
    // Reads the snapshot (unless cached) and every ancestor that is not cached or whose own
    // history is unread, breadth first, and caches them all once the walk has succeeded; the
    // caller holds the lock.
    asio::awaitable<snapshot::RemoteSnapshot> read_whole(const grid::Capability& snapshot_cap,
                                                         log::Action& action);
    // Takes the lock and reads one snapshot unless it is cached by then.
    asio::awaitable<const snapshot::RemoteSnapshot*> read_one(grid::Capability snapshot_cap);
    asio::awaitable<const snapshot::RemoteSnapshot*> find_or_read_parent(const std::string& parent_text,
                                                                         const std::string& child_relpath);

    grid::GroveClient& grove_client_;
    async::AsyncLock lock_;
    // Keyed by the capability's text. Nodes of an unordered_map keep their address when others
    // are added, so pointers handed out stay valid while a walk awaits a read.
    std::unordered_map<std::string, snapshot::RemoteSnapshot> cached_;
    // The cached snapshots whose history has not been read (met by `is_ancestor_of`).
    std::unordered_set<std::string> partial_;
};

}  // namespace cedar::engine
