/*
 * Builds the JSON objects of the status stream and wraps a list of them into the text of one
 * message. An ordered_json keeps its members in the order they were first assigned, so the
 * sequence of assignments in each builder is the order clients see, and moving a line changes the
 * output. Events about a scan, a poll, an error or the connection start from the JSON of the
 * status value and append to it. Invite events share a common beginning, to which the detail, if
 * there is one, and the kind are added.
 */
#include "status/events.h"

#include "text/json_text.h"

#include <utility>

namespace cedar::status {

namespace {

using Json = nlohmann::ordered_json;

// An absent folder is written as null, so the member itself is still there.
Json folder_value(const OptionalFolder& folder) { return folder ? Json(*folder) : Json(nullptr); }

// The switch has no default, which lets a compiler warn when a new enumerator is not handled; the
// empty text after it is reached only by a value outside the enumerators.
const char* transfer_kind(TransferEvent kind) {
    switch (kind) {
        case TransferEvent::upload_queued: return "upload-queued";
        case TransferEvent::upload_started: return "upload-started";
        case TransferEvent::upload_finished: return "upload-finished";
        case TransferEvent::download_queued: return "download-queued";
        case TransferEvent::download_started: return "download-started";
        case TransferEvent::download_finished: return "download-finished";
    }
    return "";
}

const char* invite_kind(InviteEvent kind) {
    switch (kind) {
        case InviteEvent::created: return "invite-created";
        case InviteEvent::succeeded: return "invite-succeeded";
        case InviteEvent::cancelled: return "invite-cancelled";
    }
    return "";
}

// The event's kind and the name of its detail member.
std::pair<const char*, const char*> invite_detail(InviteDetailEvent kind) {
    switch (kind) {
        case InviteDetailEvent::welcomed: return {"invite-welcomed", "welcome"};
        case InviteDetailEvent::code_created: return {"invite-code-created", "code"};
        case InviteDetailEvent::versions_received: return {"invite-versions-received", "versions"};
        // Failed and rejected use the same member name, so a client tells them apart by the kind.
        case InviteDetailEvent::failed: return {"invite-failed", "reason"};
        case InviteDetailEvent::rejected: return {"invite-rejected", "reason"};
    }
    return {"", ""};
}

// Leaves out the kind, because callers append it last, after a detail if there is one.
Json invite_members(const std::string& folder, const InviteSummary& invite) {
    Json event = Json::object();
    event["id"] = invite.id;
    event["participant-name"] = invite.participant_name;
    event["mode"] = invite.participant_mode;
    event["folder"] = folder;
    return event;
}

// Works on a copy of the status, whose members therefore come first: {"timestamp": null} for the
// folder "photos" becomes {"timestamp": null, "folder": "photos", "kind": "scan-completed"}.
Json completed_event(const char* kind, const std::string& folder, const Json& status) {
    Json event = status;
    event["folder"] = folder;
    event["kind"] = kind;
    return event;
}

}  // namespace

Event folder_added_event(const OptionalFolder& folder) {
    Json event = Json::object();
    event["kind"] = "folder-added";
    event["folder"] = folder_value(folder);
    return event;
}

Event folder_left_event(const std::string& folder) {
    Json event = Json::object();
    event["kind"] = "folder-left";
    event["folder"] = folder;
    return event;
}

Event transfer_event(TransferEvent kind, const std::string& folder, const std::string& relpath,
                     double timestamp) {
    // The queued and started events of downloads have always named their kind last; clients
    // may read the members in order, so each kind keeps its own.
    bool kind_last = kind == TransferEvent::download_queued || kind == TransferEvent::download_started;
    // For example, upload_queued gives kind, folder, relpath, timestamp, while download_queued
    // gives folder, relpath, timestamp, kind. Exactly one of the two conditional assignments below
    // runs.
    Json event = Json::object();
    if (!kind_last) {
        event["kind"] = transfer_kind(kind);
    }
    event["folder"] = folder;
    event["relpath"] = relpath;
    event["timestamp"] = timestamp;
    if (kind_last) {
        event["kind"] = transfer_kind(kind);
    }
    return event;
}

Event error_event(const OptionalFolder& folder, const PublicError& error) {
    // The error's own members must be in place before folder and kind are assigned, or they would
    // follow them.
    Json event = to_json(error);
    event["folder"] = folder_value(folder);
    event["kind"] = "error-occurred";
    return event;
}

Event scan_completed_event(const std::string& folder, const ScannerStatus& status) {
    return completed_event("scan-completed", folder, to_json(status));
}

Event poll_completed_event(const std::string& folder, const PollerStatus& status) {
    return completed_event("poll-completed", folder, to_json(status));
}

Event grove_event(const GroveStatus& status) {
    // Concerns the connection as a whole, so no folder member is added.
    Json event = to_json(status);
    event["kind"] = "grove-connection-changed";
    return event;
}

Event invite_event(InviteEvent kind, const std::string& folder, const InviteSummary& invite) {
    Json event = invite_members(folder, invite);
    event["kind"] = invite_kind(kind);
    return event;
}

Event invite_event(InviteDetailEvent kind, const std::string& folder, const InviteSummary& invite,
                   nlohmann::ordered_json detail) {
    auto [kind_text, detail_name] = invite_detail(kind);
    Json event = invite_members(folder, invite);
    // Placed between the folder and the kind. With code_created and the text "abc", the event ends
    // in "folder": "photos", "code": "abc", "kind": "invite-code-created"; an object given as
    // detail is nested unchanged.
    event[detail_name] = std::move(detail);
    event["kind"] = kind_text;
    return event;
}

std::string events_message(const nlohmann::ordered_json& events) {
    Json message = Json::object();
    // The value is inserted as given, without a check that it is an array; an empty array yields
    // {"events": []}.
    message["events"] = events;
    return text::json_text_spaced(message);
}

}  // namespace cedar::status
