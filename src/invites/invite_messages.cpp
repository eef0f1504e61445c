/*
 * Builds and reads the JSON exchanged during an invite. The builders all start from
 * message_of_kind and append their own members, and message_text turns the result into the text to
 * send. On the receiving side parse_message yields a value whose shape is still unchecked, so
 * members are read through message_member_text or message_member_shown, which accept a missing
 * member or one of the wrong type. validate_versions checks the peer's offer against the same
 * invite_protocol constant that invite_application_versions sends.
 */
#include "invites/invite_messages.h"

#include <fmt/format.h>

#include <stdexcept>

namespace cedar::invites {

namespace {

using Json = nlohmann::ordered_json;

// An ordered_json keeps members in insertion order, so "kind" and "protocol" lead every message
// and the order of assignments in each builder is the order sent.
Json message_of_kind(std::string_view kind) {
    Json message = Json::object();
    message["kind"] = kind;
    message["protocol"] = invite_protocol;
    return message;
}

}  // namespace

nlohmann::json invite_application_versions() {
    // nlohmann reads a braced list as an object when each element is a pair starting with a
    // string, otherwise as an array. The two outer levels thus become objects and
    // `{invite_protocol}` a one-element array.
    return {{"cedar-folder", {{"supported-messages", {invite_protocol}}}}};
}

void validate_versions(const nlohmann::json& versions) {
    const nlohmann::json* ours = nullptr;
    if (versions.is_object()) {
        auto found = versions.find("cedar-folder");
        if (found != versions.end()) {
            ours = &*found;
        }
    }
    // A missing key, null, {} and [] all end here. A non-empty value of the wrong shape, such as
    // the string "x", passes this test and fails the next one instead.
    if (ours == nullptr || ours->empty() || ours->is_null()) {
        throw std::invalid_argument("Other side doesn't support 'cedar-folder' protocol");
    }
    bool supported = false;
    if (ours->is_object()) {
        auto messages = ours->find("supported-messages");
        if (messages != ours->end() && messages->is_array()) {
            for (const auto& message : *messages) {
                // Entries that are not strings are skipped rather than refused, so [7,
                // "invite-v1"] is still supported.
                supported = supported || (message.is_string() && message.get<std::string>() == invite_protocol);
            }
        }
    }
    if (!supported) {
        throw std::invalid_argument("Other side doesn't support 'invite-v1' messages");
    }
}

Json invitation_message(const std::string& folder_name, const grid::Capability& collective_readcap,
                        const std::string& participant_name, const std::string& mode) {
    Json message = message_of_kind("join-folder");
    message["folder-name"] = folder_name;
    message["collective"] = collective_readcap.danger_real_capability_string();
    message["participant-name"] = participant_name;
    message["mode"] = mode;
    return message;
}

Json accept_message(const std::optional<grid::Capability>& personal) {
    Json message = message_of_kind("join-folder-accept");
    // Without a personal directory the member is left out altogether, not sent as null.
    if (personal) {
        message["personal"] = personal->danger_real_capability_string();
    }
    return message;
}

Json reject_message(const std::string& reason) {
    Json message = message_of_kind("join-folder-reject");
    message["reject-reason"] = reason;
    return message;
}

Json success_ack_message(const std::string& participant_name) {
    Json message = message_of_kind("join-folder-ack");
    message["participant-name"] = participant_name;
    message["success"] = true;
    return message;
}

Json failure_ack_message(const std::string& reason) {
    Json message = message_of_kind("join-folder-ack");
    message["error"] = reason;
    message["success"] = false;
    return message;
}

std::string message_text(const Json& message) {
    // Names and reasons may hold any character; one that is not valid UTF-8 is replaced rather
    // than ending the exchange with an exception here.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json parse_message(const std::string& text, std::string_view what) {
    try {
        // The peer chooses the shape: nesting deeper than any real message is dropped while
        // parsing, so that copying or printing a member later cannot exhaust the stack.
        auto shallow = [](int depth, Json::parse_event_t, Json&) { return depth <= 64; };
        return Json::parse(text, shallow);
    } catch (const Json::parse_error&) {
        throw std::invalid_argument(fmt::format("{} is not JSON", what));
    }
}

std::optional<std::string> message_member_text(const Json& message, std::string_view name) {
    if (!message.is_object()) {
        return std::nullopt;
    }
    auto found = message.find(name);
    if (found == message.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// Strings come back without quotes, while a number 5 gives "5" and an object gives its compact
// JSON. A missing member and an explicit null both read "null", as does any member of a message
// that is not an object.
std::string message_member_shown(const Json& message, std::string_view name) {
    if (auto text = message_member_text(message, name)) {
        return *text;
    }
    if (!message.is_object() || !message.contains(name)) {
        return "null";
    }
    return message.find(name)->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace cedar::invites
