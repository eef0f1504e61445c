// The local parent links of a stored snapshot's line, kept across a publication.
//
// Publishing a local snapshot (snapshot/remote_format.h) publishes its unpublished local
// parents first and takes each one out of its child's `parents_local` as soon as it is on the
// grid. A publication that must be made again (a failed attempt, an object the node lost) has
// to name every parent again, and the local snapshot store finds a snapshot's ancestors
// through these links: the links are captured before publishing and put back after.
#pragma once

#include "snapshot/snapshot.h"

#include <memory>
#include <utility>
#include <vector>

namespace cedar::snapshot {

// A snapshot and its local ancestors, oldest first, each with its local parents as linked now.
using LocalLinks =
    std::vector<std::pair<std::shared_ptr<LocalSnapshot>, std::vector<std::shared_ptr<LocalSnapshot>>>>;

LocalLinks capture_local_links(const std::shared_ptr<LocalSnapshot>& snapshot);
void restore_local_links(const LocalLinks& links);

}  // namespace cedar::snapshot
