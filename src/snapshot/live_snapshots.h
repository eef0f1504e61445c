// The process-wide registry of live local snapshots: identifier -> the one live LocalSnapshot
// object, held weakly. Snapshot creation registers every new snapshot; the local snapshot store
// returns the registered object when it rebuilds one and registers what it builds. An entry
// disappears when its object is destroyed. Used on the event-loop thread.
#pragma once

#include "snapshot/identifier.h"
#include "snapshot/snapshot.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace cedar::snapshot {

// The live object for `identifier`, or null.
std::shared_ptr<LocalSnapshot> find_live_snapshot(const Identifier& identifier);

// Registers `snapshot` under its identifier. Registering the object that is already live is a
// no-op; registering a different object while one is live for the same identifier throws
// std::logic_error.
void register_live_snapshot(const std::shared_ptr<LocalSnapshot>& snapshot);

// Drops the entry of `identifier` if its object is gone; called as a snapshot is destroyed, so
// that no entry outlives its object (dead entries left behind a burst of thousands of
// snapshots would each pin a piece of the heap, scattered over pages otherwise free).
void forget_dead_snapshot(const Identifier& identifier) noexcept;

// Number of identifiers with a live object.
std::size_t live_snapshot_count();

// A new LocalSnapshot made from `args`, registered. Its object is allocated apart from the
// shared pointer's control block (not with make_shared): the registry's weak reference, which
// stays until dead entries are next pruned, then keeps only that small block alive, not the
// whole dead snapshot.
template <class... Args>
std::shared_ptr<LocalSnapshot> make_live_snapshot(Args&&... args) {
    std::shared_ptr<LocalSnapshot> snapshot(new LocalSnapshot(std::forward<Args>(args)...));
    register_live_snapshot(snapshot);
    return snapshot;
}

}  // namespace cedar::snapshot
