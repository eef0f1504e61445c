// The event objects of the status stream, each with its members in the order clients read
// them, and the text of a stream message.
//
//   "folder-added", "folder-left"        kind, folder
//   "upload-queued" / "-started" / "-finished", "download-finished"
//                                        kind, folder, relpath, timestamp
//   "download-queued", "download-started" folder, relpath, timestamp, kind
//   "error-occurred"                     timestamp (whole seconds), summary, folder, kind
//   "scan-completed", "poll-completed"   timestamp (seconds or null), folder, kind
//   "grove-connection-changed"           happy, connected, desired, kind
//   "invite-created" / "-succeeded" / "-cancelled"
//                                        id, participant-name, mode, folder, kind
//   "invite-welcomed" / "-code-created" / "-versions-received" / "-failed" / "-rejected"
//                                        id, participant-name, mode, folder, <detail>, kind
//
// Transfer timestamps are floating-point seconds, kept with their fraction.
#pragma once

#include "status/status.h"

#include <nlohmann/json.hpp>

#include <string>

namespace cedar::status {

using Event = nlohmann::ordered_json;

enum class TransferEvent {
    upload_queued,
    upload_started,
    upload_finished,
    download_queued,
    download_started,
    download_finished,
};

// Invite events that carry nothing beyond the invite.
enum class InviteEvent { created, succeeded, cancelled };

// Invite events that carry one detail after the invite.
enum class InviteDetailEvent { welcomed, code_created, versions_received, failed, rejected };

Event folder_added_event(const OptionalFolder& folder);
Event folder_left_event(const std::string& folder);
Event transfer_event(TransferEvent kind, const std::string& folder, const std::string& relpath,
                     double timestamp);
Event error_event(const OptionalFolder& folder, const PublicError& error);
Event scan_completed_event(const std::string& folder, const ScannerStatus& status);
Event poll_completed_event(const std::string& folder, const PollerStatus& status);
Event grove_event(const GroveStatus& status);
Event invite_event(InviteEvent kind, const std::string& folder, const InviteSummary& invite);
// `detail`: the welcome or versions object, the code text, or the reason text.
Event invite_event(InviteDetailEvent kind, const std::string& folder, const InviteSummary& invite,
                   nlohmann::ordered_json detail);

// The UTF-8 text of one stream message, {"events": [...]}, written as the stream has always
// been written: ", " and ": " between items, no line breaks, non-ASCII as \u escapes.
// `events` is an array.
std::string events_message(const nlohmann::ordered_json& events);

}  // namespace cedar::status
