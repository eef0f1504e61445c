/*
 * Keeps a table of open connections and picks the one that gives way to a newcomer. make_room
 * belongs before add, because it compares the limits with counts that do not yet include the new
 * connection. Afterwards trust and set_busy change an entry's standing and remove drops it.
 * untrusted_ must equal the number of entries not marked trusted, so add, trust and forget adjust
 * it together with the map. step_ is a logical clock that orders activity without reading real
 * time.
 */
#include "net/connection_admission.h"

#include <utility>

namespace cedar::net {

std::vector<ConnectionAdmission::Id> ConnectionAdmission::make_room(
    const std::string& address, const std::function<bool(Id)>& has_unread_input) {
    if (limits_.max_untrusted == 0) {
        return {};
    }
    // Ids start at 1, so 0 is free to mean that no connection was chosen.
    Id chosen = 0;
    if (limits_.max_untrusted_per_address > 0 && untrusted_from(address) >= limits_.max_untrusted_per_address) {
        chosen = victim(&address, has_unread_input);
    }
    // Also tried when the address is at its budget but has no waiting connection of its own to
    // give up.
    if (chosen == 0 && (untrusted_ >= limits_.max_untrusted || connections_.size() >= limits_.max_connections)) {
        chosen = victim(nullptr, has_unread_input);
    }
    if (chosen == 0) {
        return {};
    }
    // Dropped before the caller closes it, so the counts are right for the add that follows; a
    // later remove for this id finds nothing and does no harm.
    forget(connections_.find(chosen));
    return {chosen};
}

ConnectionAdmission::Id ConnectionAdmission::add(std::string address) {
    Id id = next_id_++;
    Connection connection{std::move(address), limits_.max_untrusted == 0, false, ++step_};
    if (!connection.trusted) {
        ++untrusted_;
    }
    connections_.emplace(id, std::move(connection));
    return id;
}

void ConnectionAdmission::remove(Id id) {
    if (auto found = connections_.find(id); found != connections_.end()) {
        forget(found);
    }
}

void ConnectionAdmission::trust(Id id) {
    auto found = connections_.find(id);
    // A second call for the same id must not lower untrusted_ again.
    if (found == connections_.end() || found->second.trusted) {
        return;
    }
    found->second.trusted = true;
    --untrusted_;
}

bool ConnectionAdmission::is_trusted(Id id) const {
    auto found = connections_.find(id);
    return found != connections_.end() && found->second.trusted;
}

void ConnectionAdmission::set_busy(Id id, bool busy) {
    if (auto found = connections_.find(id); found != connections_.end()) {
        found->second.busy = busy;
        found->second.active = ++step_;
    }
}

std::size_t ConnectionAdmission::untrusted_from(const std::string& address) const {
    std::size_t count = 0;
    for (const auto& [id, connection] : connections_) {
        if (!connection.trusted && connection.address == address) {
            ++count;
        }
    }
    return count;
}

ConnectionAdmission::Id ConnectionAdmission::victim(const std::string* address,
                                                    const std::function<bool(Id)>& has_unread_input) const {
    // The budget is small (tens of connections), so a scan costs less than keeping an index.
    Id quiet = 0;
    std::uint64_t quiet_active = 0;
    Id any = 0;
    std::uint64_t any_active = 0;
    for (const auto& [id, connection] : connections_) {
        if (connection.trusted || connection.busy || (address != nullptr && connection.address != *address)) {
            continue;
        }
        if (any == 0 || connection.active < any_active) {
            any = id;
            any_active = connection.active;
        }
        if ((quiet == 0 || connection.active < quiet_active) && !has_unread_input(id)) {
            quiet = id;
            quiet_active = connection.active;
        }
    }
    // If id 4 was active at step 3 but has unread input, and id 7 was active at step 5 and has
    // none, any is 4, quiet is 7, and 7 is returned.
    return quiet != 0 ? quiet : any;
}

void ConnectionAdmission::forget(std::map<Id, Connection>::iterator found) {
    if (!found->second.trusted) {
        --untrusted_;
    }
    connections_.erase(found);
}

}  // namespace cedar::net
