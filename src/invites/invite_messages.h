// What two daemons say to each other during an invite, over an encrypted Magic Wormhole
// connection: the version object each side offers, the check of the peer's, and the three
// messages of the exchange. Every message is the UTF-8 text of one JSON object whose members
// are in the order shown; both sides of the exchange (invite.cpp and accept_invite.cpp) build
// and read them only through this file.
//
//   invitation       inviter -> invitee   kind "join-folder", protocol, folder-name,
//                                         collective (read-only capability), participant-name,
//                                         mode
//   accept reply     invitee -> inviter   kind "join-folder-accept", protocol[, personal]
//   reject reply     invitee -> inviter   kind "join-folder-reject", protocol, reject-reason
//   acknowledgement  inviter -> invitee   kind "join-folder-ack", protocol, then either
//                                         participant-name and success true, or error and
//                                         success false
#pragma once

#include "grid/capability.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace cedar::invites {

inline constexpr std::string_view invite_protocol = "invite-v1";
inline constexpr std::string_view participant_mode_read_only = "read-only";
inline constexpr std::string_view participant_mode_read_write = "read-write";

// {"cedar-folder": {"supported-messages": ["invite-v1"]}}: what each side offers the other.
nlohmann::json invite_application_versions();

// Checks the version object the peer offered. std::invalid_argument:
//   "Other side doesn't support 'cedar-folder' protocol"  (no, or an empty, "cedar-folder")
//   "Other side doesn't support 'invite-v1' messages"     ("supported-messages" lacks it)
void validate_versions(const nlohmann::json& versions);

nlohmann::ordered_json invitation_message(const std::string& folder_name, const grid::Capability& collective_readcap,
                                          const std::string& participant_name, const std::string& mode);
// `personal` is the read-only capability of the invitee's new personal directory; null for a
// read-only invitee.
nlohmann::ordered_json accept_message(const std::optional<grid::Capability>& personal);
nlohmann::ordered_json reject_message(const std::string& reason);
nlohmann::ordered_json success_ack_message(const std::string& participant_name);
nlohmann::ordered_json failure_ack_message(const std::string& reason);

// The text sent for a message (UTF-8, non-ASCII characters as they are).
std::string message_text(const nlohmann::ordered_json& message);

// A received message as a JSON value. Text that is not JSON fails with std::invalid_argument
// "{what} is not JSON", without the parser's description: that quotes the message, which may
// hold a capability.
nlohmann::ordered_json parse_message(const std::string& text, std::string_view what);

// A member of a received message: its text when it is a string, otherwise nothing. Messages
// come from a peer, so every member may be missing or of any type.
std::optional<std::string> message_member_text(const nlohmann::ordered_json& message, std::string_view name);

// The member as it should appear in an error text: a string as it is, anything else as JSON.
std::string message_member_shown(const nlohmann::ordered_json& message, std::string_view name);

}  // namespace cedar::invites
