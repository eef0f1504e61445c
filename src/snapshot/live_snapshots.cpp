#include "snapshot/live_snapshots.h"

#include <boost/container_hash/hash.hpp>

#include <mutex>
#include <unordered_map>

namespace cedar::snapshot {
namespace {

// An entry leaves as its object is destroyed (forget_dead_snapshot), so every entry names a
// live object, or one being destroyed right now.
struct Registry {
    std::mutex mutex;
    std::unordered_map<Identifier, std::weak_ptr<LocalSnapshot>, boost::hash<Identifier>> entries;
};

Registry& registry() {
    // Never destroyed: a snapshot destroyed during the process's exit still finds it.
    static Registry* instance = new Registry;
    return *instance;
}

}  // namespace

std::shared_ptr<LocalSnapshot> find_live_snapshot(const Identifier& identifier) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(identifier);
    if (it == r.entries.end()) {
        return nullptr;
    }
    auto live = it->second.lock();
    if (!live) {
        r.entries.erase(it);
    }
    return live;
}

void register_live_snapshot(const std::shared_ptr<LocalSnapshot>& snapshot) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& entry = r.entries[snapshot->identifier];
    if (auto live = entry.lock(); live && live != snapshot) {
        throw std::logic_error("another live snapshot has this identifier");
    }
    entry = snapshot;
}

void forget_dead_snapshot(const Identifier& identifier) noexcept {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A copy of a snapshot shares its identifier: only an entry whose object is gone goes.
    auto it = r.entries.find(identifier);
    if (it != r.entries.end() && it->second.expired()) {
        r.entries.erase(it);
    }
}

std::size_t live_snapshot_count() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.entries.size();
}

}  // namespace cedar::snapshot
