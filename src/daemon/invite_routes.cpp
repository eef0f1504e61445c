/*
 * Serves the HTTP routes for making, awaiting, cancelling and listing folder invites and for
 * joining a folder with an invite code. Each POST handler loads the JSON body and checks its shape
 * first, so a malformed body gets no further. Refusals found here, and std::invalid_argument from
 * making, cancelling or joining, become a 400 APIError; other exceptions pass through unchanged.
 * Joining has a further step: once it succeeds, the folder's service is added to the root service.
 */
#include "daemon/invite_routes.h"

#include "config/errors.h"
#include "daemon/cedar_folder_service.h"
#include "daemon/folder_invites.h"
#include "daemon/invite_manager.h"
#include "daemon/web_api.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

namespace cedar::daemon {

namespace {

using Json = nlohmann::ordered_json;
using net::ServerRequest;
using net::ServerResponse;

config::APIError invite_input_error(std::string reason) { return config::APIError(400, std::move(reason)); }

std::set<std::string> body_keys(const Json& body) {
    std::set<std::string> keys;
    for (const auto& item : body.items()) {
        keys.insert(item.key());
    }
    return keys;
}

// The body, which must be an object with exactly `keys`, each holding text; else `refusal`.
Json exact_text_body(const Json& body, const std::set<std::string>& keys, const std::string& refusal) {
    // Comparing whole sets refuses a missing key and an extra one alike. The object test comes
    // first because items() on an array would yield its indexes as keys.
    if (!body.is_object() || body_keys(body) != keys) {
        throw invite_input_error(refusal);
    }
    for (const auto& key : keys) {
        if (!body[key].is_string()) {
            throw invite_input_error(refusal);
        }
    }
    return body;
}

// The refusal texts spell out the key names by hand, so they must change together with the key
// sets below. The value of "mode" is checked here only for being text.
const std::string invite_body_refusal = R"(Body must be {"participant-name": "...", "mode": "read-write"})";
const std::string id_body_refusal = R"(Body must be {"id": "..."})";
const std::set<std::string> invite_body_keys = {"participant-name", "mode"};
const std::set<std::string> id_body_keys = {"id"};

std::string join_names(const std::set<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        joined += (joined.empty() ? "" : " ") + name;
    }
    return joined;
}

// An interval in whole seconds: a number (a fraction is cut off) or the decimal text of one.
std::int64_t whole_seconds(const Json& value, const std::string& key) {
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        double seconds = value.get<double>();
        // Casting a double outside the 64-bit range is undefined; 9.0e18 lies just under the limit
        // of about 9.22e18. 90.7 becomes 90 and -90.7 becomes -90, while 1e19 falls through to the
        // refusal.
        if (std::isfinite(seconds) && std::fabs(seconds) < 9.0e18) {
            return static_cast<std::int64_t>(std::trunc(seconds));
        }
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::int64_t seconds = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // The text must be used up to its end: "60" gives 60, but "60s" and "60.5" are refused,
        // although the number 60.5 is accepted above.
        if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
            return seconds;
        }
    }
    // By default dump throws on invalid UTF-8; replacing the bad bytes lets the refusal quote such
    // a text.
    throw invite_input_error(fmt::format("'{}' must be a whole number of seconds, not {}", key,
                                         value.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// The key must be present, since a const Json is indexed; join_route calls this only after its
// check for missing keys.
std::string join_text_value(const Json& body, const std::string& key) {
    if (!body[key].is_string()) {
        throw invite_input_error(fmt::format("'{}' must be a text", key));
    }
    return body[key].get<std::string>();
}

asio::awaitable<ServerResponse> invite_route(FolderInvites& invites, ServerRequest& request) {
    auto body = exact_text_body(co_await load_json(request), invite_body_keys, invite_body_refusal);
    std::shared_ptr<Invite> made;
    try {
        made = co_await invites.invite_to_folder(request.param("folder"), body["participant-name"].get<std::string>(),
                                                 body["mode"].get<std::string>());
    } catch (const std::invalid_argument& refused) {
        throw invite_input_error(refused.what());
    }
    co_return untyped_json_response(200, made->marshal());
}

asio::awaitable<ServerResponse> invite_wait_route(FolderInvites& invites, ServerRequest& request) {
    auto body = exact_text_body(co_await load_json(request), id_body_keys, id_body_refusal);
    auto manager = co_await invites.invite_manager(request.param("folder"));
    auto invite = manager->get_invite(body["id"].get<std::string>());
    // The response is held back until the invite is finished, because acceptance and the reject
    // reason are read straight after.
    co_await invite->await_done();
    if (!invite->is_accepted()) {
        std::string reason = "Wormhole failed or other side declined";
        if (invite->reject_reason()) {
            reason += ": " + *invite->reject_reason();
        }
        throw invite_input_error(reason);
    }
    co_return untyped_json_response(200, invite->marshal());
}

asio::awaitable<ServerResponse> invite_cancel_route(FolderInvites& invites, ServerRequest& request) {
    auto body = exact_text_body(co_await load_json(request), id_body_keys, id_body_refusal);
    auto manager = co_await invites.invite_manager(request.param("folder"));
    try {
        co_await manager->cancel_invite(body["id"].get<std::string>());
    } catch (const std::invalid_argument& refused) {
        throw invite_input_error(refused.what());
    }
    co_return untyped_json_response(200, Json::object());
}

asio::awaitable<ServerResponse> join_route(CedarFolderService& root, FolderInvites& invites, ServerRequest& request) {
    auto body = co_await load_json(request);
    if (!body.is_object()) {
        throw invite_input_error("Body must be a JSON object");
    }
    // "scan-interval" must be present even to turn scanning off, which takes an explicit null;
    // leaving the key out is refused.
    static const std::set<std::string> required = {"invite-code", "local-directory", "author", "poll-interval",
                                                   "scan-interval"};
    static const std::set<std::string> optional = {"read-only"};
    auto keys = body_keys(body);
    std::set<std::string> missing;
    for (const auto& key : required) {
        if (!keys.count(key)) {
            missing.insert(key);
        }
    }
    // Missing keys are reported before extra ones, so a body with a misspelt required key gets the
    // absent name, not the wrong one.
    if (!missing.empty()) {
        throw invite_input_error("Missing keys: " + join_names(missing));
    }
    std::set<std::string> extra;
    for (const auto& key : keys) {
        if (!required.count(key) && !optional.count(key)) {
            extra.insert(key);
        }
    }
    if (!extra.empty()) {
        throw invite_input_error("Extra keys: " + join_names(extra));
    }
    JoinRequest join;
    join.folder_name = request.param("folder");
    join.code = join_text_value(body, "invite-code");
    join.author_name = join_text_value(body, "author");
    join.local_dir = join_text_value(body, "local-directory");
    // With an error_code, is_directory returns false on failure instead of throwing, so a path
    // that can't be examined gets the same refusal as one that does not exist.
    std::error_code ignored;
    // A relative path would name a directory below wherever the daemon happened to start.
    if (!join.local_dir.is_absolute() || !std::filesystem::is_directory(join.local_dir, ignored)) {
        throw invite_input_error(fmt::format("No directory '{}'", join.local_dir.string()));
    }
    join.poll_interval = whole_seconds(body["poll-interval"], "poll-interval");
    // The command line sends null for --disable-scanning: no periodic scan.
    if (!body["scan-interval"].is_null()) {
        join.scan_interval = whole_seconds(body["scan-interval"], "scan-interval");
    }
    if (body.contains("read-only")) {
        if (!body["read-only"].is_boolean()) {
            throw invite_input_error("'read-only' must be true or false");
        }
        join.read_only = body["read-only"].get<bool>();
    }
    // Copied now because join is moved from before the name is needed again.
    auto folder_name = join.folder_name;
    Json final_message;
    try {
        final_message = co_await invites.join_folder(std::move(join));
    } catch (const std::invalid_argument& refused) {
        throw invite_input_error(refused.what());
    }
    // Stands outside the try block: an exception here is not turned into a 400, and the join has
    // already succeeded by then.
    co_await root.add_service_for_folder(folder_name);
    co_return json_response(201, final_message);
}

asio::awaitable<ServerResponse> list_invites_route(FolderInvites& invites, ServerRequest& request) {
    auto manager = co_await invites.invite_manager(request.param("folder"));
    co_return json_response(201, manager->list_invites());
}

}  // namespace

// The handlers capture root and invites by reference, so both must outlive the router's use of
// them.
void add_invite_routes(net::Router& router, CedarFolderService& root, FolderInvites& invites) {
    // The braces mark a path parameter: handlers read that segment with request.param("folder"),
    // so the two names must match.
    const std::string folder = "/experimental/cedar-folder/{folder}";
    router.add("POST", folder + "/invite", [&invites](ServerRequest& r) { return invite_route(invites, r); });
    router.add("POST", folder + "/invite-wait", [&invites](ServerRequest& r) { return invite_wait_route(invites, r); });
    router.add("POST", folder + "/invite-cancel", [&invites](ServerRequest& r) { return invite_cancel_route(invites, r); });
    router.add("POST", folder + "/join", [&root, &invites](ServerRequest& r) { return join_route(root, invites, r); });
    router.add("GET", folder + "/invites", [&invites](ServerRequest& r) { return list_invites_route(invites, r); });
}

}  // namespace cedar::daemon
