// The JSON bodies that API callers send, read into plain records. Each reader checks the body's
// shape and values the way its route always has, and refuses anything else with the route's own
// 400 (config::APIError with its reason), before the route acts on any of it. The routes
// (v1_routes.cpp, invite_routes.cpp) read the body's text, call these, and act on the records.
//
// Kept apart from the routes, with no Asio and no services, so that the readers can be fed
// arbitrary bytes on their own (fuzz/api_fuzz.cpp).
#pragma once

#include "grid/capability.h"
#include "snapshot/author.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cedar::daemon {

// The body's text as JSON. Text that is not JSON: 400 "Could not load JSON: {description}",
// the parser's description without the text it read last (which may be a secret).
nlohmann::ordered_json parse_json_body(std::string_view text);

// POST /v1/cedar-folder: "name", "author_name", "local_path" (texts), "poll_interval" (an
// integer) and "scan_interval" (an integer or null); other members are ignored.
struct AddFolderRequest {
    std::string name;
    std::string author_name;
    std::string local_path;
    std::int64_t poll_interval = 0;
    std::optional<std::int64_t> scan_interval;  // null: no periodic scanning
};
AddFolderRequest parse_add_folder_request(const nlohmann::ordered_json& body);

// DELETE /v1/cedar-folder/{folder}: an object with an optional boolean
// "really-delete-write-capability".
struct LeaveFolderRequest {
    bool really_delete_write_capability = false;
};
LeaveFolderRequest parse_leave_folder_request(const nlohmann::ordered_json& body);

// POST /v1/cedar-folder/{folder}/participants: exactly {"author": {"name": text},
// "personal_dmd": a read-only directory capability}. The author gets a random verify key: the
// participant's own key does not travel with this request. No refusal echoes the capability.
struct AddParticipantRequest {
    snapshot::RemoteAuthor author;
    grid::Capability personal_dmd;
};
AddParticipantRequest parse_add_participant_request(const nlohmann::ordered_json& body);

// POST /experimental/invite/{folder}: exactly {"participant-name": text, "mode": text}.
struct InviteRequest {
    std::string participant_name;
    std::string mode;
};
InviteRequest parse_invite_request(const nlohmann::ordered_json& body);

// The invite-wait and invite-cancel bodies: exactly {"id": text}. Returns the id.
std::string parse_invite_id_request(const nlohmann::ordered_json& body);

// POST /experimental/join/{folder}: "invite-code", "local-directory" (an existing directory,
// named by an absolute path), "author" (texts), "poll-interval" and "scan-interval" (whole
// seconds as a number or its decimal text; scan-interval may be null), and an optional boolean
// "read-only". Missing and extra keys are refused by name.
struct JoinBody {
    std::string code;
    std::string author_name;
    std::filesystem::path local_dir;
    std::int64_t poll_interval = 0;
    std::optional<std::int64_t> scan_interval;  // null: no periodic scan
    bool read_only = false;
};
JoinBody parse_join_request(const nlohmann::ordered_json& body);

}  // namespace cedar::daemon
