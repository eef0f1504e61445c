/*
 * Records and restores parent links through a depth-first walk that lists parents before their
 * children.
 */
#include "snapshot/local_links.h"

#include <functional>
#include <unordered_set>

namespace cedar::snapshot {

LocalLinks capture_local_links(const std::shared_ptr<LocalSnapshot>& snapshot) {
    LocalLinks links;
    std::unordered_set<const LocalSnapshot*> seen;
    std::function<void(const std::shared_ptr<LocalSnapshot>&)> visit = [&](const std::shared_ptr<LocalSnapshot>& s) {
        // An ancestor reachable through two children is recorded once.
        if (!seen.insert(s.get()).second) {
            return;
        }
        for (const auto& parent : s->parents_local) {
            visit(parent);
        }
        // The vector is copied, so later removals from parents_local do not touch the record, and
        // its shared pointers keep unlinked ancestors alive.
        links.emplace_back(s, s->parents_local);
    };
    visit(snapshot);
    return links;
}

void restore_local_links(const LocalLinks& links) {
    for (const auto& [snapshot, parents] : links) {
        snapshot->parents_local = parents;
    }
}

}  // namespace cedar::snapshot
