#include "engine/remote_snapshot_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "log/log.h"
#include "snapshot/remote_format.h"
#include "snapshot/signature.h"

namespace cedar::engine {

namespace {

std::string describe(const std::exception_ptr& cause) {
    try {
        std::rethrow_exception(cause);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

AncestorUnreadable::AncestorUnreadable(const std::string& relpath, std::exception_ptr cause)
    : std::runtime_error(relpath.empty()
                             ? fmt::format("Cannot read an ancestor of a snapshot: {}", describe(cause))
                             : fmt::format("Cannot read an ancestor of the snapshot of '{}': {}", relpath,
                                           describe(cause))),
      relpath_(relpath),
      cause_(std::move(cause)) {}

RemoteSnapshotCacheService::RemoteSnapshotCacheService(async::Executor ex, grid::GroveClient& grove_client,
                                                       std::size_t kept)
    : grove_client_(grove_client), lock_(std::move(ex)), limit_(std::max<std::size_t>(kept, 1)) {}

bool is_permanent_read_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AncestorUnreadable& error) {
        return is_permanent_read_failure(error.cause());
    } catch (const grid::GroveAPIError& error) {
        return error.code >= 400 && error.code < 500;
    } catch (const std::invalid_argument&) {
        // Malformed capabilities, metadata, authors and signatures; also what the node
        // returned for a snapshot that is no snapshot.
        return true;
    } catch (const nlohmann::json::exception&) {
        return true;
    } catch (const snapshot::BadSignatureError&) {
        return true;
    } catch (...) {
        return false;
    }
}

asio::awaitable<snapshot::RemoteSnapshot> RemoteSnapshotCacheService::get_snapshot_from_capability(
    grid::Capability snapshot_cap) {
    return log::log_coroutine_with(
        "cache-service:locate_snapshot", log::Fields::object(),
        [this, snapshot_cap = std::move(snapshot_cap)](log::Action& action) -> asio::awaitable<snapshot::RemoteSnapshot> {
            const auto key = AncestryIndex::key_of(snapshot_cap);
            // A snapshot not at hand is read before the lock is taken: reading it touches
            // nothing here, so the reads of a poll's many new snapshots overlap, and only the
            // walks of their histories, which change the index, run one at a time.
            std::optional<snapshot::RemoteSnapshot> early;
            if (!find_kept(key)) early = co_await read(snapshot_cap);
            auto guard = co_await lock_.acquire();
            const auto entry = index_.find(key);
            if (entry && index_.state(*entry) == AncestryIndex::State::whole) {
                if (const auto* kept = find(snapshot_cap)) {
                    action.add_success_fields({{"cached", true}});
                    co_return *kept;
                }
                // Its history is known: only the snapshot itself is read again.
                // (Not a conditional expression around the co_await: g++ 12 miscompiles those.)
                if (!early) early = co_await read(snapshot_cap);
                auto snapshot = std::move(*early);
                keep(key, snapshot);
                action.add_success_fields({{"cached", false}});
                co_return snapshot;
            }
            auto snapshot = co_await read_whole(snapshot_cap, action, std::move(early));
            action.add_success_fields({{"cached", false}});
            co_return snapshot;
        });
}

asio::awaitable<bool> RemoteSnapshotCacheService::is_ancestor_of(grid::Capability target_cap,
                                                                 grid::Capability child_cap) {
    if (target_cap == child_cap) {
        co_return true;
    }
    const auto target_key = AncestryIndex::key_of(target_cap);
    auto child = index_.find(AncestryIndex::key_of(child_cap));
    if (!child || !index_.read(*child)) {
        child = co_await read_one(child_cap);
    }
    // Without the visited set a history whose branches meet again would be walked once per
    // path through it (exponential in the number of merges), and a hostile one that names a
    // snapshot as its own ancestor would never end.
    std::unordered_set<Entry> visited{*child};
    std::deque<Entry> queue{*child};
    while (!queue.empty()) {
        const auto entry = queue.front();
        queue.pop_front();
        // A copy: the reads below may add to the index, which moves its parent lists.
        const auto listed = index_.parents(entry);
        const std::vector<Entry> parents(listed.begin(), listed.end());
        for (const auto parent : parents) {
            if (index_.key(parent) == target_key) {
                co_return true;
            }
            if (!visited.insert(parent).second) {
                continue;
            }
            if (!index_.read(parent)) {
                // Only this one snapshot is read: the walk reads further ancestors as it meets
                // them, and stops reading as soon as it finds the target.
                std::exception_ptr failure;
                try {
                    co_await read_one(index_.capability_of_named(parent));
                } catch (...) {
                    failure = std::current_exception();
                }
                if (failure) {
                    const auto* kept = find_kept(index_.key(entry));
                    throw AncestorUnreadable(kept != nullptr ? kept->relpath : std::string(), failure);
                }
            }
            queue.push_back(parent);
        }
    }
    co_return false;
}

void RemoteSnapshotCacheService::record_snapshot(const snapshot::RemoteSnapshot& snapshot) {
    const auto entry = index_.intern(snapshot.capability.danger_real_capability_string());
    if (index_.read(entry)) {
        return;
    }
    index_.set_read(entry, snapshot.parents_raw, AncestryIndex::State::whole);
    keep(index_.key(entry), snapshot);
}

bool RemoteSnapshotCacheService::knows(const grid::Capability& snapshot_cap) const {
    const auto entry = index_.find(AncestryIndex::key_of(snapshot_cap));
    return entry && index_.read(*entry);
}

const snapshot::RemoteSnapshot* RemoteSnapshotCacheService::find(const grid::Capability& snapshot_cap) const {
    return find_kept(AncestryIndex::key_of(snapshot_cap));
}

const snapshot::RemoteSnapshot* RemoteSnapshotCacheService::find_kept(const AncestryIndex::Key& key) const {
    auto found = kept_by_key_.find(key);
    return found == kept_by_key_.end() ? nullptr : &found->second->second;
}

void RemoteSnapshotCacheService::keep(const AncestryIndex::Key& key, snapshot::RemoteSnapshot snapshot) {
    if (auto found = kept_by_key_.find(key); found != kept_by_key_.end()) {
        kept_.splice(kept_.begin(), kept_, found->second);
        return;
    }
    kept_.emplace_front(key, std::move(snapshot));
    kept_by_key_.emplace(key, kept_.begin());
    if (kept_.size() > limit_) {
        kept_by_key_.erase(kept_.back().first);
        kept_.pop_back();
    }
}

asio::awaitable<snapshot::RemoteSnapshot> RemoteSnapshotCacheService::read(const grid::Capability& snapshot_cap) {
    return snapshot::create_snapshot_from_capability(snapshot_cap, grove_client_);
}

asio::awaitable<snapshot::RemoteSnapshot> RemoteSnapshotCacheService::read_whole(
    const grid::Capability& snapshot_cap, log::Action& action, std::optional<snapshot::RemoteSnapshot> early) {
    // What this walk reads stays here until the whole history is known (a map's nodes keep
    // their address, so the queue may point into it while reads go on).
    std::map<AncestryIndex::Key, snapshot::RemoteSnapshot> pending;
    // Partial entries whose history this walk completes (each walked once, which also ends a
    // hostile history that loops).
    std::unordered_set<Entry> completed;
    const auto start_key = AncestryIndex::key_of(snapshot_cap);
    std::optional<snapshot::RemoteSnapshot> start = std::move(early);
    if (const auto* kept = find_kept(start_key); kept && !start) start = *kept;
    // The snapshot asked for is read whole by this walk, unless the index has its history.
    bool start_pending = false;
    if (auto entry = index_.find(start_key); entry && index_.read(*entry)) {
        completed.insert(*entry);
        if (!start) start = co_await read(snapshot_cap);
    } else {
        if (!start) start = co_await read(snapshot_cap);
        start_pending = true;
    }

    // A snapshot to walk: one read whole (its parents' texts at hand) or a partial entry.
    struct Item {
        const snapshot::RemoteSnapshot* snapshot;
        Entry entry;
    };
    struct Parent {
        AncestryIndex::Key key;
        std::optional<std::string> text;  // null for a parent the index holds already
    };
    std::deque<Item> queue{{&*start, 0}};
    while (!queue.empty()) {
        const auto item = queue.front();
        queue.pop_front();
        std::vector<Parent> parents;
        if (item.snapshot != nullptr) {
            for (const auto& text : item.snapshot->parents_raw) parents.push_back({AncestryIndex::key_of(text), text});
        } else {
            for (const auto parent : index_.parents(item.entry)) parents.push_back({index_.key(parent), std::nullopt});
        }
        for (const auto& parent : parents) {
            if (pending.contains(parent.key) || (start_pending && parent.key == start_key)) {
                continue;
            }
            const auto entry = index_.find(parent.key);
            if (entry && index_.read(*entry)) {
                // A parent read with its history is done; one met only by an ancestry check
                // still has its own history to read.
                if (index_.state(*entry) == AncestryIndex::State::partial && completed.insert(*entry).second) {
                    queue.push_back({nullptr, *entry});
                }
                continue;
            }
            std::exception_ptr failure;
            try {
                auto capability = parent.text ? grid::Capability::from_string(*parent.text)
                                              : index_.capability_of_named(*entry);
                auto read_parent = co_await read(capability);
                auto& placed = pending.emplace(parent.key, std::move(read_parent)).first->second;
                queue.push_back({&placed, 0});
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                throw AncestorUnreadable(item.snapshot != nullptr ? item.snapshot->relpath : start->relpath, failure);
            }
        }
    }

    auto record = [&](const snapshot::RemoteSnapshot& snapshot) {
        action.message("remote-cache:cached", {{"relpath", snapshot.relpath}});
        const auto entry = index_.intern(snapshot.capability.danger_real_capability_string());
        index_.set_read(entry, snapshot.parents_raw, AncestryIndex::State::whole);
    };
    if (start_pending) record(*start);
    for (auto& [key, snapshot] : pending) {
        record(snapshot);
        keep(key, std::move(snapshot));
    }
    for (const auto entry : completed) {
        index_.complete(entry);
    }
    keep(start_key, *start);
    co_return std::move(*start);
}

asio::awaitable<AncestryIndex::Entry> RemoteSnapshotCacheService::read_one(grid::Capability snapshot_cap) {
    auto guard = co_await lock_.acquire();
    // Another caller may have read it while this one waited for the lock.
    const auto key = AncestryIndex::key_of(snapshot_cap);
    if (auto entry = index_.find(key); entry && index_.read(*entry)) {
        co_return *entry;
    }
    auto snapshot = co_await read(snapshot_cap);
    const auto entry = index_.intern(snapshot_cap.danger_real_capability_string());
    index_.set_read(entry, snapshot.parents_raw, AncestryIndex::State::partial);
    log::message("remote-cache:cached", {{"relpath", snapshot.relpath}});
    keep(key, std::move(snapshot));
    co_return entry;
}

}  // namespace cedar::engine
