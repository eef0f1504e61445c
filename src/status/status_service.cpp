/*
 * Turns reports about the daemon's work into an in-memory picture and JSON events for the
 * connected clients. A typical report finds or creates the folder's state, changes it, then passes
 * a freshly built event to `broadcast`, which serialises it once and gives each client a copy.
 * `full_state` rebuilds the picture with the same event builders, so a client can handle the
 * snapshot and the live stream alike. A failed send feeds back into this path: the client is
 * removed first, then the failure enters through `error_occurred` and is broadcast like other
 * errors.
 */
#include "status/status_service.h"

#include "log/log.h"
#include "status/events.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace cedar::status {

namespace {

// Clock seconds to stored nanoseconds the way every stored time is made (multiplied in double
// precision, then truncated), so an error's time agrees with the databases' times.
std::int64_t seconds_to_ns(double seconds) {
    // For a clock near 1.7e9 seconds the product is about 1.7e18, where neighbouring doubles are
    // 256 apart, so integer arithmetic here could give different low digits. The product must fit
    // in 64 signed bits, which holds up to about 9.2e9 seconds.
    return static_cast<std::int64_t>(std::trunc(seconds * 1000000000.0));
}

}  // namespace

EventsWebSocketStatusService::EventsWebSocketStatusService(const async::Clock& clock) : clock_(clock) {}

void EventsWebSocketStatusService::grove_status(const GroveStatus& status) {
    // Repeats are silent, and so is a first report that equals the default-constructed
    // `GroveStatus`.
    if (status == grove_) {
        return;
    }
    grove_ = status;
    broadcast(grove_event(grove_));
}

void EventsWebSocketStatusService::scan_status(const std::string& folder, const ScannerStatus& status) {
    // Unlike `grove_status`, nothing is compared here: an identical report is stored and sent
    // again.
    folder_state(folder).scanner = status;
    broadcast(scan_completed_event(folder, status));
}

void EventsWebSocketStatusService::poll_status(const std::string& folder, const PollerStatus& status) {
    folder_state(folder).poller = status;
    broadcast(poll_completed_event(folder, status));
}

void EventsWebSocketStatusService::upload_queued(const std::string& folder, const std::string& relpath) {
    double now = clock_.now();
    // Queuing a path that is already present keeps its first time and sends nothing: queued at
    // 10.0 and again at 12.0, it still shows 10.0.
    auto [entry, added] = folder_state(folder).uploads.find_or_append(relpath, [&] { return Transfer{now, {}}; });
    if (added) {
        broadcast(transfer_event(TransferEvent::upload_queued, folder, relpath, entry->queued_at));
    }
}

void EventsWebSocketStatusService::upload_started(const std::string& folder, const std::string& relpath) {
    // The lookup that does not create keeps a stray start from leaving an empty folder in the full
    // state. A start for an unknown or finished path is ignored, while a second start of a held
    // one overwrites the time and is sent again.
    auto* state = existing_folder_state(folder);
    auto* entry = state ? state->uploads.find(relpath) : nullptr;
    if (!entry) {
        return;
    }
    entry->started_at = clock_.now();
    broadcast(transfer_event(TransferEvent::upload_started, folder, relpath, *entry->started_at));
}

void EventsWebSocketStatusService::upload_finished(const std::string& folder, const std::string& relpath) {
    auto* state = existing_folder_state(folder);
    // The result of `erase` tells whether the path was held, so a second finish sends nothing.
    if (!state || !state->uploads.erase(relpath)) {
        return;
    }
    broadcast(transfer_event(TransferEvent::upload_finished, folder, relpath, clock_.now()));
}

// Shared by both download reports, so that a started event is preceded by a queued one even if
// nobody reported the queuing. The reference is to the stored entry, which the caller may change.
EventsWebSocketStatusService::Transfer& EventsWebSocketStatusService::queue_download(const std::string& folder,
                                                                                     const std::string& relpath) {
    double now = clock_.now();
    auto [entry, added] =
        folder_state(folder).downloads.find_or_append(relpath, [&] { return Transfer{now, {}}; });
    if (added) {
        // The entry stays where it is while this broadcast runs: a failed client's report only
        // adds errors (perhaps the null folder's state), which moves no existing entry.
        broadcast(transfer_event(TransferEvent::download_queued, folder, relpath, entry->queued_at));
    }
    return *entry;
}

void EventsWebSocketStatusService::download_queued(const std::string& folder, const std::string& relpath) {
    queue_download(folder, relpath);
}

void EventsWebSocketStatusService::download_started(const std::string& folder, const std::string& relpath) {
    // Unlike an upload, a download may start without having been queued: the entry is made here
    // and clients get the queued event, then the started one.
    auto& entry = queue_download(folder, relpath);
    entry.started_at = clock_.now();
    broadcast(transfer_event(TransferEvent::download_started, folder, relpath, *entry.started_at));
}

void EventsWebSocketStatusService::download_finished(const std::string& folder, const std::string& relpath) {
    auto* state = existing_folder_state(folder);
    if (!state || !state->downloads.erase(relpath)) {
        return;
    }
    broadcast(transfer_event(TransferEvent::download_finished, folder, relpath, clock_.now()));
}

void EventsWebSocketStatusService::error_occurred(const OptionalFolder& folder, const std::string& message) {
    PublicError error{seconds_to_ns(clock_.now()), message};
    auto& errors = folder_state(folder).errors;
    // Inserting at the front keeps the oldest error last, so with 30 held the new one makes 31 and
    // the resize cuts off the oldest.
    errors.insert(errors.begin(), error);
    if (errors.size() > max_errors) {
        errors.resize(max_errors);
    }
    // A failing client makes this call re-enter `error_occurred` for the null folder. When
    // `folder` is null too, that changes the same vector, so `errors` and its elements must not be
    // relied on afterwards.
    broadcast(error_event(folder, error));
}

void EventsWebSocketStatusService::folder_added(const std::string& folder) {
    // Creates no state, so a client that connects before the folder's first stored report does not
    // find it in the full state.
    broadcast(folder_added_event(folder));
}

void EventsWebSocketStatusService::folder_gone(const std::string& folder) {
    // Sent even when the folder has no state. A later report under the same name starts again from
    // an empty record.
    broadcast(folder_left_event(folder));
    folders_.erase(folder);
}

void EventsWebSocketStatusService::invite_created(const std::string& folder, const InviteSummary& invite) {
    auto& invites = folder_state(folder).invites;
    // Made again under an id that is held: a fresh record, in the place the id already has.
    auto [state, added] = invites.find_or_append(invite.id, [&] { return InviteState{invite, {}, {}, {}}; });
    // Replacing the whole record also clears the old welcome, code and versions, which would
    // otherwise reappear in the full state as if they belonged to the new invite.
    if (!added) {
        *state = InviteState{invite, {}, {}, {}};
    }
    broadcast(invite_event(InviteEvent::created, folder, invite));
}

void EventsWebSocketStatusService::invite_welcomed(const std::string& folder, const InviteSummary& invite,
                                                   const nlohmann::ordered_json& welcome) {
    auto* state = existing_invite(folder, invite);
    if (!state) {
        return;
    }
    // Kept so that `full_state` can repeat the event for later clients; a second welcome replaces
    // the first.
    state->welcome = welcome;
    broadcast(invite_event(InviteDetailEvent::welcomed, folder, invite, welcome));
}

void EventsWebSocketStatusService::invite_code_created(const std::string& folder, const InviteSummary& invite,
                                                       const std::string& code) {
    auto* state = existing_invite(folder, invite);
    if (!state) {
        return;
    }
    state->code = code;
    broadcast(invite_event(InviteDetailEvent::code_created, folder, invite, code));
}

void EventsWebSocketStatusService::invite_versions(const std::string& folder, const InviteSummary& invite,
                                                   const nlohmann::ordered_json& versions) {
    auto* state = existing_invite(folder, invite);
    if (!state) {
        return;
    }
    state->versions = versions;
    broadcast(invite_event(InviteDetailEvent::versions_received, folder, invite, versions));
}

// The four outcomes (succeeded, failed, rejected, cancelled) work alike: the record is removed,
// and an event is sent only if it was there. The first outcome for an id therefore wins and later
// ones are silent. The event uses the caller's summary, since the stored one is gone by then.
void EventsWebSocketStatusService::invite_succeeded(const std::string& folder, const InviteSummary& invite) {
    auto* state = existing_folder_state(folder);
    if (!state || !state->invites.erase(invite.id)) {
        return;
    }
    broadcast(invite_event(InviteEvent::succeeded, folder, invite));
}

void EventsWebSocketStatusService::invite_failed(const std::string& folder, const InviteSummary& invite,
                                                 const std::string& reason) {
    auto* state = existing_folder_state(folder);
    if (!state || !state->invites.erase(invite.id)) {
        return;
    }
    broadcast(invite_event(InviteDetailEvent::failed, folder, invite, reason));
}

void EventsWebSocketStatusService::invite_rejected(const std::string& folder, const InviteSummary& invite,
                                                   const std::string& reason) {
    auto* state = existing_folder_state(folder);
    if (!state || !state->invites.erase(invite.id)) {
        return;
    }
    broadcast(invite_event(InviteDetailEvent::rejected, folder, invite, reason));
}

void EventsWebSocketStatusService::invite_cancelled(const std::string& folder, const InviteSummary& invite) {
    auto* state = existing_folder_state(folder);
    if (!state || !state->invites.erase(invite.id)) {
        return;
    }
    broadcast(invite_event(InviteEvent::cancelled, folder, invite));
}

void EventsWebSocketStatusService::client_connected(std::shared_ptr<IStatusClient> client) {
    if (!client) {
        return;
    }
    const IStatusClient* added = client.get();
    // A client that is already held is not added twice, which would double its events, but it does
    // receive the full state again.
    if (!holds(added)) {
        clients_.push_back(client);
    }
    // Building and serialising the state happen inside the try as well, so an exception from them
    // also drops the client instead of reaching the transport.
    try {
        client->send_text(events_message(full_state()));
    } catch (const std::exception& e) {
        drop_failed_client(added, e.what());
    } catch (...) {
        drop_failed_client(added, "unknown error");
    }
}

void EventsWebSocketStatusService::client_disconnected(const IStatusClient* client) {
    // Compares addresses and does not dereference `client`. Erasing may release the last reference
    // to the object.
    std::erase_if(clients_, [client](const auto& held) { return held.get() == client; });
}

void EventsWebSocketStatusService::client_send_failed(const IStatusClient* client, std::string_view description) {
    // Several pending messages failing on one connection thus give one error, not one each.
    if (holds(client)) {
        drop_failed_client(client, description);
    }
}

nlohmann::ordered_json EventsWebSocketStatusService::full_state() const {
    auto events = nlohmann::ordered_json::array();
    for (const auto& [folder, state] : folders_) {
        events.push_back(folder_added_event(folder));
        // Only errors are ever filed under the null folder, so the other events below, which
        // need a name, never see it.
        const std::string name = folder.value_or("");
        auto add_transfers = [&](const OrderedMap<std::string, Transfer>& transfers, TransferEvent queued,
                                 TransferEvent started) {
            for (const auto& [relpath, transfer] : transfers) {
                // A transfer queued at 10.0 and started at 12.5 gives two events with those times;
                // one still waiting gives the first alone.
                events.push_back(transfer_event(queued, name, relpath, transfer.queued_at));
                if (transfer.started_at) {
                    events.push_back(transfer_event(started, name, relpath, *transfer.started_at));
                }
            }
        };
        add_transfers(state.uploads, TransferEvent::upload_queued, TransferEvent::upload_started);
        add_transfers(state.downloads, TransferEvent::download_queued, TransferEvent::download_started);
        // These go out newest first, the reverse of the order in which clients saw them live.
        for (const auto& error : state.errors) {
            events.push_back(error_event(folder, error));
        }
        if (state.scanner.last_completed) {
            events.push_back(scan_completed_event(name, state.scanner));
        }
        if (state.poller.last_completed) {
            events.push_back(poll_completed_event(name, state.poller));
        }
        for (const auto& [id, invite] : state.invites) {
            // The creation comes first and the stages follow in a fixed order, whatever order they
            // were reported in. All carry the latest summary, not the one each stage had when it
            // was reported.
            events.push_back(invite_event(InviteEvent::created, name, invite.invite));
            if (invite.welcome) {
                events.push_back(invite_event(InviteDetailEvent::welcomed, name, invite.invite, *invite.welcome));
            }
            if (invite.code) {
                events.push_back(invite_event(InviteDetailEvent::code_created, name, invite.invite, *invite.code));
            }
            if (invite.versions) {
                events.push_back(
                    invite_event(InviteDetailEvent::versions_received, name, invite.invite, *invite.versions));
            }
        }
    }
    // Added unconditionally, so the full state holds at least this event even when there are no
    // folders.
    events.push_back(grove_event(grove_));
    return events;
}

EventsWebSocketStatusService::FolderState& EventsWebSocketStatusService::folder_state(const OptionalFolder& folder) {
    return *folders_.find_or_append(folder, [] { return FolderState{}; }).first;
}

EventsWebSocketStatusService::FolderState* EventsWebSocketStatusService::existing_folder_state(
    const OptionalFolder& folder) {
    return folders_.find(folder);
}

EventsWebSocketStatusService::InviteState* EventsWebSocketStatusService::existing_invite(
    const std::string& folder, const InviteSummary& invite) {
    auto* state = existing_folder_state(folder);
    auto* held = state ? state->invites.find(invite.id) : nullptr;
    // Stores the caller's summary before any detail is added, so the full state describes the
    // invite as the latest live event did.
    if (held) {
        held->invite = invite;
    }
    return held;
}

void EventsWebSocketStatusService::broadcast(nlohmann::ordered_json event) {
    if (clients_.empty()) {
        return;
    }
    auto message = events_message(nlohmann::ordered_json::array({std::move(event)}));
    // Walk the clients held when the broadcast began. A failure replaces the held set (and
    // its report is broadcast to what remains), so a client dropped meanwhile is skipped
    // rather than failing, and being reported, a second time.
    const auto walk = clients_;
    // The copied pointers also keep a dropped client alive until the walk ends. With A, B and C
    // held and A failing, A is removed, B and C get the error event from the nested broadcast, and
    // only then do they get `message`.
    for (const auto& client : walk) {
        if (!holds(client.get())) {
            continue;
        }
        try {
            client->send_text(message);
        } catch (const std::exception& e) {
            drop_failed_client(client.get(), e.what());
        } catch (...) {
            drop_failed_client(client.get(), "unknown error");
        }
    }
}

bool EventsWebSocketStatusService::holds(const IStatusClient* client) const {
    return std::any_of(clients_.begin(), clients_.end(), [client](const auto& held) { return held.get() == client; });
}

void EventsWebSocketStatusService::drop_failed_client(const IStatusClient* client, std::string_view description) {
    // Removal must come before the report: `error_occurred` broadcasts, and a client still held
    // would be sent its own failure, fail again and recurse. Since each nested failure removes a
    // client first, the recursion ends when none are left to fail.
    client_disconnected(client);
    std::string summary = "Failed to send status: ";
    summary += description;
    log::message("status:client-dropped", {{"reason", summary}});
    error_occurred(std::nullopt, summary);
}

}  // namespace cedar::status
