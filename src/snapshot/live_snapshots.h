// The process-wide registry of live local snapshots: identifier -> the one live LocalSnapshot
// object, held weakly. Snapshot creation registers every new snapshot; the local snapshot store
// returns the registered object when it rebuilds one and registers what it builds. An entry
// disappears once nothing else holds its object. Used on the event-loop thread.
#pragma once

#include "snapshot/identifier.h"
#include "snapshot/snapshot.h"

#include <cstddef>
#include <memory>

namespace cedar::snapshot {

// The live object for `identifier`, or null.
std::shared_ptr<LocalSnapshot> find_live_snapshot(const Identifier& identifier);

// Registers `snapshot` under its identifier. Registering the object that is already live is a
// no-op; registering a different object while one is live for the same identifier throws
// std::logic_error.
void register_live_snapshot(const std::shared_ptr<LocalSnapshot>& snapshot);

// Number of identifiers with a live object.
std::size_t live_snapshot_count();

}  // namespace cedar::snapshot
