#include "engine/remote_snapshot_cache.h"

#include <fmt/format.h>

#include <deque>
#include <unordered_set>
#include <utility>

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
    : std::runtime_error(
          fmt::format("Cannot read an ancestor of the snapshot of '{}': {}", relpath, describe(cause))),
      relpath_(relpath),
      cause_(std::move(cause)) {}

RemoteSnapshotCacheService::RemoteSnapshotCacheService(async::Executor ex, grid::GroveClient& grove_client)
    : grove_client_(grove_client), lock_(std::move(ex)) {}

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
    return log::log_coroutine_with("cache-service:locate_snapshot", log::Fields::object(),
                                   [this, snapshot_cap = std::move(snapshot_cap)](
                                       log::Action& action) -> asio::awaitable<snapshot::RemoteSnapshot> {
                                       auto guard = co_await lock_.acquire();
                                       const auto* cached = find(snapshot_cap);
                                       if (cached != nullptr &&
                                           !partial_.contains(snapshot_cap.danger_real_capability_string())) {
                                           action.add_success_fields({{"cached", true}});
                                           co_return *cached;
                                       }
                                       auto snapshot = co_await read_whole(snapshot_cap, action);
                                       action.add_success_fields({{"cached", false}});
                                       co_return snapshot;
                                   });
}

asio::awaitable<bool> RemoteSnapshotCacheService::is_ancestor_of(grid::Capability target_cap,
                                                                 grid::Capability child_cap) {
    if (target_cap == child_cap) {
        co_return true;
    }
    const auto& target_text = target_cap.danger_real_capability_string();
    const auto* child = find(child_cap);
    if (child == nullptr) {
        child = co_await read_one(child_cap);
    }
    // Without the visited set a history whose branches meet again would be walked once per
    // path through it (exponential in the number of merges), and a hostile one that names a
    // snapshot as its own ancestor would never end.
    std::unordered_set<std::string> visited{child_cap.danger_real_capability_string()};
    std::deque<const snapshot::RemoteSnapshot*> queue{child};
    while (!queue.empty()) {
        const auto* snapshot = queue.front();
        queue.pop_front();
        for (const auto& parent_text : snapshot->parents_raw) {
            if (parent_text == target_text) {
                co_return true;
            }
            if (!visited.insert(parent_text).second) {
                continue;
            }
            queue.push_back(co_await find_or_read_parent(parent_text, snapshot->relpath));
        }
    }
    co_return false;
}

void RemoteSnapshotCacheService::record_snapshot(const snapshot::RemoteSnapshot& snapshot) {
    cached_.try_emplace(snapshot.capability.danger_real_capability_string(), snapshot);
}

const snapshot::RemoteSnapshot* RemoteSnapshotCacheService::find(const grid::Capability& snapshot_cap) const {
    auto found = cached_.find(snapshot_cap.danger_real_capability_string());
    return found == cached_.end() ? nullptr : &found->second;
}

asio::awaitable<const snapshot::RemoteSnapshot*> RemoteSnapshotCacheService::read_and_cache(
    grid::Capability snapshot_cap) {
    auto snapshot = co_await snapshot::create_snapshot_from_capability(snapshot_cap, grove_client_);
    const auto& text = snapshot_cap.danger_real_capability_string();
    auto [entry, inserted] = cached_.try_emplace(text, std::move(snapshot));
    if (inserted) {
        partial_.insert(text);
        log::message("remote-cache:cached", {{"relpath", entry->second.relpath}});
    }
    co_return &entry->second;
}

asio::awaitable<snapshot::RemoteSnapshot> RemoteSnapshotCacheService::read_whole(const grid::Capability& snapshot_cap,
                                                                                   log::Action& action) {
    // What this walk reads stays here until the whole history is known: nodes of an
    // unordered_map keep their address, so the queue may point into it while reads go on.
    std::unordered_map<std::string, snapshot::RemoteSnapshot> pending;
    // Cached snapshots whose history this walk completes (each walked once, which also ends a
    // hostile history that loops).
    std::unordered_set<std::string> completed;
    const auto& start_text = snapshot_cap.danger_real_capability_string();
    const snapshot::RemoteSnapshot* start = find(snapshot_cap);
    if (start != nullptr) {
        completed.insert(start_text);
    } else {
        auto read = co_await snapshot::create_snapshot_from_capability(snapshot_cap, grove_client_);
        start = &pending.try_emplace(start_text, std::move(read)).first->second;
    }

    std::deque<const snapshot::RemoteSnapshot*> queue{start};
    while (!queue.empty()) {
        const auto* snapshot = queue.front();
        queue.pop_front();
        for (const auto& parent_text : snapshot->parents_raw) {
            if (pending.contains(parent_text) || completed.contains(parent_text)) {
                continue;
            }
            if (auto found = cached_.find(parent_text); found != cached_.end()) {
                // A parent cached with its history is done; one met only by an ancestry check
                // still has its own history to read.
                if (partial_.contains(parent_text)) {
                    completed.insert(parent_text);
                    queue.push_back(&found->second);
                }
                continue;
            }
            std::exception_ptr failure;
            try {
                auto read = co_await snapshot::create_snapshot_from_capability(
                    grid::Capability::from_string(parent_text), grove_client_);
                queue.push_back(&pending.try_emplace(parent_text, std::move(read)).first->second);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                throw AncestorUnreadable(snapshot->relpath, failure);
            }
        }
    }

    snapshot::RemoteSnapshot result = *start;
    for (auto& [text, snapshot] : pending) {
        action.message("remote-cache:cached", {{"relpath", snapshot.relpath}});
        cached_.try_emplace(text, std::move(snapshot));
    }
    for (const auto& text : completed) {
        partial_.erase(text);
    }
    co_return result;
}

asio::awaitable<const snapshot::RemoteSnapshot*> RemoteSnapshotCacheService::read_one(
    grid::Capability snapshot_cap) {
    auto guard = co_await lock_.acquire();
    // Another caller may have read it while this one waited for the lock.
    if (const auto* cached = find(snapshot_cap)) {
        co_return cached;
    }
    co_return co_await read_and_cache(snapshot_cap);
}

asio::awaitable<const snapshot::RemoteSnapshot*> RemoteSnapshotCacheService::find_or_read_parent(
    const std::string& parent_text, const std::string& child_relpath) {
    auto found = cached_.find(parent_text);
    if (found != cached_.end()) {
        co_return &found->second;
    }
    // Only this one snapshot is read: the walk reads further ancestors as it meets them, and
    // stops reading as soon as it finds the target.
    std::exception_ptr failure;
    const snapshot::RemoteSnapshot* parent = nullptr;
    try {
        parent = co_await read_one(grid::Capability::from_string(parent_text));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        throw AncestorUnreadable(child_relpath, failure);
    }
    co_return parent;
}

}  // namespace cedar::engine
