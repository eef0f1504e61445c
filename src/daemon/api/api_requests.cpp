/*
 * Checks JSON request bodies and copies them into typed records, throwing a 400 APIError at the
 * first problem found. Text goes through parse_json_body() first, and the resulting value then
 * goes to the reader for its route. The readers share small helpers that check presence and type
 * before a value is taken, since reading an absent key from a const JSON object is undefined. They
 * keep no state between calls apart from constant key sets.
 */
#include "daemon/api/api_requests.h"

#include "config/errors.h"

#include <fmt/format.h>
#include <sodium.h>

#include <charconv>
#include <cstdint>
#include <cmath>
#include <set>
#include <stdexcept>
#include <system_error>

namespace cedar::daemon {

// Named so that, in a unity batch, these helpers never meet another file's of the same name.
namespace api_requests {
namespace {

using Json = nlohmann::ordered_json;

config::APIError input_error(std::string reason) { return config::APIError(400, std::move(reason)); }

// Callers check that the value is an object first. The set is sorted, so comparing two of them
// ignores the order in which the caller sent the keys.
std::set<std::string> keys_of(const Json& object) {
    std::set<std::string> keys;
    for (const auto& item : object.items()) {
        keys.insert(item.key());
    }
    return keys;
}

// The body's member `key`, which must be present with the JSON type `kind` says.
const Json& member(const Json& body, const std::string& key, Json::value_t kind, std::string_view kind_name) {
    if (!body.is_object() || !body.contains(key)) {
        throw input_error(fmt::format("Missing key: {}", key));
    }
    const auto& value = body[key];
    // The parser stores 60 as number_unsigned and -60 as number_integer, so comparing the exact
    // type would refuse ordinary positive numbers. is_number_integer() is true for both.
    bool integer_wanted = kind == Json::value_t::number_integer;
    if (integer_wanted ? !value.is_number_integer() : value.type() != kind) {
        throw input_error(fmt::format("'{}' must be {}", key, kind_name));
    }
    return value;
}

std::string text_member(const Json& body, const std::string& key) {
    return member(body, key, Json::value_t::string, "a text").get<std::string>();
}

std::int64_t integer_member(const Json& body, const std::string& key) {
    // A number above the largest signed integer is read as unsigned; it is no interval.
    const auto& value = member(body, key, Json::value_t::number_integer, "an integer");
    // Without this check, 9223372036854775808 would wrap to a negative number in the conversion
    // below.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        throw input_error(fmt::format("'{}' must be an integer", key));
    }
    return value.get<std::int64_t>();
}

// The body, which must be an object with exactly `keys`, each holding text; else `refusal`.
const Json& exact_text_body(const Json& body, const std::set<std::string>& keys, const std::string& refusal) {
    // Comparing whole key sets refuses missing and extra keys in one step. The object test comes
    // first because keys_of() would also list the indexes of an array.
    if (!body.is_object() || keys_of(body) != keys) {
        throw input_error(refusal);
    }
    for (const auto& key : keys) {
        if (!body[key].is_string()) {
            throw input_error(refusal);
        }
    }
    // This is the caller's own object, not a copy, so the result is valid only as long as `body`
    // is.
    return body;
}

std::string join_names(const std::set<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        joined += (joined.empty() ? "" : " ") + name;
    }
    return joined;
}

// An interval in whole seconds: a number (a fraction is cut off) or the decimal text of one.
std::int64_t whole_seconds(const Json& value, const std::string& key) {
    // Unsigned has to be tested before is_number_integer(), which is true for unsigned values too
    // and would let one above INT64_MAX wrap. Such a value matches this branch, returns nothing
    // and falls through to the refusal at the end.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
            return value.get<std::int64_t>();
        }
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        double seconds = value.get<double>();
        // Converting a double outside the int64 range is undefined, and 9.0e18 lies just below the
        // limit of about 9.22e18. Truncation goes towards zero: 1.9 gives 1 and -1.9 gives -1.
        if (std::isfinite(seconds) && std::fabs(seconds) < 9.0e18) {
            return static_cast<std::int64_t>(std::trunc(seconds));
        }
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::int64_t seconds = 0;
        // from_chars stops at the first character it cannot use, so `end` must be the end of the
        // text: "60" gives 60, while "60s" and "1.5" are refused. Leading spaces and a plus sign
        // are not accepted, and a number too large for int64 sets `error`.
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
            return seconds;
        }
    }
    // Null, booleans, arrays, objects and everything that failed a range or text check above
    // arrive here. The replace handler keeps dump() from throwing on invalid UTF-8 while the
    // refusal is being built.
    throw input_error(fmt::format("'{}' must be a whole number of seconds, not {}", key,
                                  value.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// The key must already be known to exist; parse_join_request() checks for missing keys before it
// calls this.
std::string join_text_value(const Json& body, const std::string& key) {
    if (!body[key].is_string()) {
        throw input_error(fmt::format("'{}' must be a text", key));
    }
    return body[key].get<std::string>();
}

snapshot::VerifyKey random_verify_key() {
    std::string bytes(snapshot::VerifyKey::size, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return snapshot::VerifyKey::from_bytes(bytes);
}

}  // namespace
}  // namespace api_requests

using namespace api_requests;

nlohmann::ordered_json parse_json_body(std::string_view text) {
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        // Broken syntax, and also a number too large for a double ("1e400"), which the parser
        // reports as out of range rather than as a syntax error. The parser's description ends
        // with the text it read last, which may be a secret the caller sent (a capability); the
        // answer keeps only where and why parsing failed.
        std::string description = error.what();
        // If the marker is absent, find() returns npos and substr() keeps the whole description.
        description = description.substr(0, description.find("; last read"));
        throw config::APIError(400, "Could not load JSON: " + description);
    }
}

AddFolderRequest parse_add_folder_request(const Json& body) {
    AddFolderRequest request;
    request.name = text_member(body, "name");
    request.author_name = text_member(body, "author_name");
    request.local_path = text_member(body, "local_path");
    request.poll_interval = integer_member(body, "poll_interval");
    // Only an explicit null leaves the interval empty. An absent key goes on to integer_member()
    // and is refused with "Missing key: scan_interval", so scanning is not turned off by omission.
    if (!(body.contains("scan_interval") && body["scan_interval"].is_null())) {
        request.scan_interval = integer_member(body, "scan_interval");
    }
    return request;
}

LeaveFolderRequest parse_leave_folder_request(const Json& body) {
    if (!body.is_object()) {
        throw input_error("Body must be a JSON object");
    }
    LeaveFolderRequest request;
    // Without the key the flag keeps its default, false. A null is not treated as absent: member()
    // refuses it, as it does any value that is not a boolean.
    if (body.contains("really-delete-write-capability")) {
        request.really_delete_write_capability =
            member(body, "really-delete-write-capability", Json::value_t::boolean, "true or false").get<bool>();
    }
    return request;
}

AddParticipantRequest parse_add_participant_request(const Json& body) {
    static const std::set<std::string> required = {"author", "personal_dmd"};
    if (!body.is_object() || keys_of(body) != required) {
        throw input_error("Require input: author, personal_dmd");
    }
    const auto& author_json = body["author"];
    if (!author_json.is_object() || keys_of(author_json) != std::set<std::string>{"name"} ||
        !author_json["name"].is_string()) {
        throw input_error("'author' requires: name");
    }
    // Declared outside the try block so that only construction is guarded and the value can still
    // be moved into the result at the end.
    std::optional<snapshot::RemoteAuthor> author;
    try {
        author.emplace(snapshot::create_author(author_json["name"].get<std::string>(), random_verify_key()));
    } catch (const std::invalid_argument& error) {
        throw input_error(error.what());
    }
    // Neither refusal may echo the text: it may be a capability.
    const std::string not_readonly = "personal_dmd must be a read-only directory capability.";
    if (!body["personal_dmd"].is_string()) {
        throw input_error(not_readonly);
    }
    std::optional<grid::Capability> dircap;
    try {
        dircap.emplace(grid::Capability::from_string(body["personal_dmd"].get<std::string>()));
    } catch (const grid::InvalidCapability&) {
        throw input_error(not_readonly);
    }
    // A well-formed capability of another kind gets the same answer as unreadable text.
    if (!dircap->is_readonly_directory()) {
        throw input_error(not_readonly);
    }
    return AddParticipantRequest{std::move(*author), std::move(*dircap)};
}

InviteRequest parse_invite_request(const Json& body) {
    static const std::set<std::string> keys = {"participant-name", "mode"};
    // Only the shape is checked here: any text passes as the mode and is left for the invite
    // operation to judge.
    const auto& checked =
        exact_text_body(body, keys, R"(Body must be {"participant-name": "...", "mode": "read-write"})");
    return InviteRequest{checked["participant-name"].get<std::string>(), checked["mode"].get<std::string>()};
}

std::string parse_invite_id_request(const Json& body) {
    static const std::set<std::string> keys = {"id"};
    return exact_text_body(body, keys, R"(Body must be {"id": "..."})")["id"].get<std::string>();
}

JoinBody parse_join_request(const Json& body) {
    if (!body.is_object()) {
        throw input_error("Body must be a JSON object");
    }
    static const std::set<std::string> required = {"invite-code", "local-directory", "author", "poll-interval",
                                                   "scan-interval"};
    static const std::set<std::string> optional = {"read-only"};
    auto keys = keys_of(body);
    std::set<std::string> missing;
    for (const auto& key : required) {
        if (!keys.count(key)) {
            missing.insert(key);
        }
    }
    // Missing keys are reported before extra ones, and all at once in sorted order. A body without
    // "author" and "scan-interval" but with an unknown "x" is told "Missing keys: author
    // scan-interval" and hears nothing of "x". Past this point every required key can be read with
    // body[...].
    if (!missing.empty()) {
        throw input_error("Missing keys: " + join_names(missing));
    }
    std::set<std::string> extra;
    for (const auto& key : keys) {
        if (!required.count(key) && !optional.count(key)) {
            extra.insert(key);
        }
    }
    if (!extra.empty()) {
        throw input_error("Extra keys: " + join_names(extra));
    }
    JoinBody join;
    join.code = join_text_value(body, "invite-code");
    join.author_name = join_text_value(body, "author");
    join.local_dir = join_text_value(body, "local-directory");
    std::error_code ignored;
    // A relative path would name a directory below wherever the daemon happened to start.
    if (!join.local_dir.is_absolute() || !std::filesystem::is_directory(join.local_dir, ignored)) {
        throw input_error(fmt::format("No directory '{}'", join.local_dir.string()));
    }
    // Null is refused here, unlike for the scan interval below, because whole_seconds() has no
    // case for it.
    join.poll_interval = whole_seconds(body["poll-interval"], "poll-interval");
    // The command line sends null for --disable-scanning: no periodic scan.
    if (!body["scan-interval"].is_null()) {
        join.scan_interval = whole_seconds(body["scan-interval"], "scan-interval");
    }
    if (body.contains("read-only")) {
        if (!body["read-only"].is_boolean()) {
            throw input_error("'read-only' must be true or false");
        }
        join.read_only = body["read-only"].get<bool>();
    }
    return join;
}

}  // namespace cedar::daemon
