/*
 * Turns requests below `/v1` into calls on the root service, a folder's service or the
 * configuration, and shapes the results as JSON. `add_routes` pairs each method and pattern with a
 * handler: most are free coroutines wrapped by `bind`, while `feature_switch` builds its own.
 * Adding, leaving, scanning, polling and the other folder changes go through the services, whereas
 * the listings of folders and snapshots and the reports read the configuration directly. Handlers
 * share nothing but the service reference they capture. Bad input becomes an `input_error`, thrown
 * out of the route.
 */
#include "daemon/api/v1_routes.h"

#include "config/errors.h"
#include "config/folder_config.h"
#include "config/global_config.h"
#include "daemon/api/api_requests.h"
#include "daemon/api/web_api.h"
#include "daemon/cedar_folder_service.h"
#include "fs/path_state.h"
#include "grid/base32.h"
#include "grid/capability.h"
#include "snapshot/author.h"
#include "snapshot/identifier.h"
#include "snapshot/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <stdexcept>

namespace cedar::daemon {

// Named so that, in a unity batch, these helpers never meet another file's of the same name.
namespace v1 {
namespace {

using Json = nlohmann::ordered_json;
using net::ServerRequest;
using net::ServerResponse;

// Builds the error without throwing it, so that a caller can either throw it at once or, as
// `add_participant` does, store it in an exception_ptr for later.
config::APIError input_error(std::string reason) { return config::APIError(400, std::move(reason)); }

const Json& empty_object() {
    // `Json::object()` is spelled out because a default-constructed Json is null, and the body
    // would then read `null` instead of `{}`.
    static const Json empty = Json::object();
    return empty;
}

// A decimal integer query parameter; `fallback` when absent, 400 when it is not an integer.
std::int64_t integer_query(const ServerRequest& request, std::string_view key, std::int64_t fallback) {
    auto text = request.query(key);
    if (!text) {
        return fallback;
    }
    std::int64_t value = 0;
    auto* end = text->data() + text->size();
    auto [at, error] = std::from_chars(text->data(), end, value);
    // from_chars stops at the first character it cannot use, so the end test is what refuses
    // "12x". It accepts a leading minus but no plus sign or leading space: "-5" gives -5, "+5" is
    // refused. A number too large for 64 bits sets `error` and gets the same text. A parameter
    // that is present but empty also ends here, not at the fallback.
    if (text->empty() || error != std::errc() || at != end) {
        throw input_error(fmt::format("{} must be an integer", key));
    }
    return value;
}

// ---- features -------------------------------------------------------------------------------

enum class Switch { enable, disable };

// One handler body serves both directions, with `which` copied into the closure. The lambda is
// itself a coroutine, so its captures stay in the closure and not in the coroutine frame: the
// stored handler must stay alive until the answer is finished.
net::Handler feature_switch(CedarFolderService& service, Switch which) {
    return [&service, which](ServerRequest& request) -> asio::awaitable<ServerResponse> {
        // The body means nothing here; it is read so that the connection stays usable.
        co_await request.read_body(std::numeric_limits<std::size_t>::max());
        const auto& feature = request.param("feature");
        if (!config::is_valid_experimental_feature(feature)) {
            throw input_error(fmt::format("Unknown feature '{}'", feature));
        }
        try {
            if (which == Switch::enable) {
                service.config().enable_feature(feature);
            } else {
                service.config().disable_feature(feature);
            }
        } catch (const std::invalid_argument& error) {
            // The configuration's own refusal is reworded as a 400; left as a plain
            // std::invalid_argument it would reach the last branch of `error_response` and be
            // answered 500.
            throw input_error(error.what());
        }
        co_return untyped_json_response(200, empty_object());
    };
}

// ---- folders --------------------------------------------------------------------------------

asio::awaitable<ServerResponse> add_folder(CedarFolderService& service, ServerRequest& request) {
    // The whole body is parsed before the service is called, so a request that fails to parse
    // creates nothing.
    auto body = parse_add_folder_request(co_await load_json(request));
    co_await service.create_folder(std::move(body.name), std::move(body.author_name),
                                   std::filesystem::path(body.local_path), body.poll_interval, body.scan_interval);
    co_return json_response(200, empty_object());
}

// Encodes raw key bytes, not text. Five bits go into each character and the result is padded to a
// multiple of eight: 32 bytes give 52 characters and four "=", 56 in all.
std::string key_text(std::string_view bytes) { return grid::base32_encode_padded_upper(bytes); }

// Describes one folder. The signing key and both dircaps are added only under `include_secrets`; a
// new field holding a secret belongs inside one of those branches too.
Json folder_details(config::CedarFolderConfig& folder, bool include_secrets) {
    auto author = folder.author();
    Json author_json = {{"name", author.name()}, {"verify_key", key_text(author.verify_key().bytes())}};
    // Must come before `author_json` is moved into `details`; a key set afterwards would not reach
    // the answer.
    if (include_secrets) {
        author_json["signing_key"] = key_text(author.signing_key().seed());
    }
    auto scan_interval = folder.scan_interval();
    Json details = {{"name", folder.name()},
                    {"author", std::move(author_json)},
                    {"stash_path", folder.stash_path().string()},
                    {"cedar_path", folder.cedar_path().string()},
                    {"poll_interval", folder.poll_interval()},
                    {"scan_interval", scan_interval ? Json(*scan_interval) : Json(nullptr)},
                    {"is_admin", folder.is_admin()}};
    if (include_secrets) {
        details["collective_dircap"] = folder.collective_dircap().danger_real_capability_string();
        auto upload = folder.upload_dircap();
        // When secrets are asked for, the key is present even if the folder has no upload dircap,
        // with null as its value. When they are not, the key is missing altogether, so a client
        // can tell "none" from "not shown".
        details["upload_dircap"] = upload ? Json(upload->danger_real_capability_string()) : Json(nullptr);
    }
    return details;
}

asio::awaitable<ServerResponse> list_folders(CedarFolderService& service, ServerRequest& request) {
    // Any non-zero integer asks for the secrets, -1 included; an absent parameter counts as 0 and
    // leaves them out.
    bool include_secrets = integer_query(request, "include_secret_information", 0) != 0;
    auto names = service.config().list_cedar_folders();
    // ordered_json keeps insertion order, so sorting the names here is what fixes the order of the
    // folders in the answer.
    std::sort(names.begin(), names.end());
    Json folders = Json::object();
    for (const auto& name : names) {
        folders[name] = folder_details(*service.config().get_cedar_folder(name), include_secrets);
    }
    co_return json_response(200, folders);
}

asio::awaitable<ServerResponse> leave_folder(CedarFolderService& service, ServerRequest& request) {
    // A copy, not a reference into the request, because the name is moved into the service call
    // below.
    auto name = request.param("folder");
    auto body = parse_leave_folder_request(co_await load_json(request));
    // The flag is only passed on; deciding whether the folder may be left with it is up to the
    // service.
    co_await service.leave_folder(std::move(name), body.really_delete_write_capability);
    co_return json_response(200, empty_object());
}

// ---- participants ---------------------------------------------------------------------------

asio::awaitable<ServerResponse> list_participants(CedarFolderService& service, ServerRequest& request) {
    auto folder = service.get_folder_service(request.param("folder"));
    auto participants = co_await folder->participants();
    Json answer = Json::object();
    for (const auto& participant : participants) {
        // The name is the key, so if two participants had the same name the later one would
        // replace the earlier.
        answer[participant->name()] = {{"personal_dmd", participant->dircap().danger_real_capability_string()}};
    }
    co_return json_response(200, answer);
}

asio::awaitable<ServerResponse> add_participant(CedarFolderService& service, ServerRequest& request) {
    // Looked up before the body is read, so a failing lookup is what the client hears about even
    // if the body is malformed as well.
    auto folder = service.get_folder_service(request.param("folder"));
    auto body = parse_add_participant_request(co_await load_json(request));
    // Holds the 400 until the catch block has been left. Only std::invalid_argument is converted;
    // other failures pass through unchanged to the error mapping.
    std::exception_ptr refused;
    try {
        co_await folder->add_participant(body.author, body.personal_dmd);
    } catch (const std::invalid_argument& error) {
        refused = std::make_exception_ptr(input_error(error.what()));
    }
    if (refused) {
        std::rethrow_exception(refused);
    }
    co_return json_response(201, empty_object());
}

// ---- snapshots ------------------------------------------------------------------------------

// The snapshot, then the list of its first local parent, then that of its second, ...
void append_local_chain(Json& list, const snapshot::LocalSnapshot& snapshot) {
    // Ancestors follow as further entries of the same flat list, not nested, and `parents` is an
    // empty array in every entry.
    list.push_back({{"type", "local"},
                    {"parents", Json::array()},
                    {"content-path", snapshot.content_path ? Json(snapshot.content_path->string()) : Json(nullptr)},
                    {"identifier", snapshot::identifier_to_string(snapshot.identifier)},
                    {"author", snapshot.author.to_remote_author().to_json()}});
    // Depth first, one recursion level per generation, ending at snapshots without local parents.
    // If C has parents A and B, and both have parent R, the list is C, A, R, B, R: a shared
    // ancestor appears once for each path leading to it.
    for (const auto& parent : snapshot.parents_local) {
        append_local_chain(list, *parent);
    }
}

asio::awaitable<ServerResponse> list_snapshots(CedarFolderService& service, ServerRequest&) {
    Json answer = Json::object();
    for (const auto& name : service.config().list_cedar_folders()) {
        auto folder = service.config().get_cedar_folder(name);
        Json paths = Json::object();
        for (const auto& relpath : folder->get_all_localsnapshot_paths()) {
            auto newest = folder->get_local_snapshot(relpath);
            // Only the newest snapshot is tested. If it has a remote snapshot, the path is left
            // out entirely, without looking at its local parents.
            if (newest->remote_snapshot) {
                continue;
            }
            Json list = Json::array();
            append_local_chain(list, *newest);
            paths[relpath] = std::move(list);
        }
        // Written even when no path qualified, so every listed folder appears, if need be as an
        // empty object.
        answer[name] = std::move(paths);
    }
    co_return json_response(200, answer);
}

asio::awaitable<ServerResponse> scan_local(CedarFolderService& service, ServerRequest& request) {
    // The handle returned by `get_folder_service` is a temporary that lives to the end of the full
    // expression, so it is held until the awaited scan has finished.
    co_await service.get_folder_service(request.param("folder"))->scan_local();
    co_return json_response(200, empty_object());
}

asio::awaitable<ServerResponse> accept_root(CedarFolderService& service, ServerRequest& request) {
    // A plain call with nothing to await; the function is still a coroutine because `bind` takes
    // only the `Route` signature.
    service.get_folder_service(request.param("folder"))->accept_root();
    co_return json_response(200, empty_object());
}

asio::awaitable<ServerResponse> poll_remote(CedarFolderService& service, ServerRequest& request) {
    // A failed poll throws out of the co_await, so the 200 below is reached only when the poll
    // returned normally.
    co_await service.get_folder_service(request.param("folder"))->poll_remote();
    co_return json_response(200, empty_object());
}

asio::awaitable<ServerResponse> add_snapshot(CedarFolderService& service, ServerRequest& request) {
    auto folder = service.get_folder_service(request.param("folder"));
    auto path = request.query("path");
    // Only absence is refused here. An empty `path=` goes on to the folder service, which has to
    // judge the value itself.
    if (!path) {
        throw input_error("Missing query parameter: path");
    }
    co_await folder->add_snapshot(std::move(*path));
    co_return json_response(201, empty_object());
}

// ---- reports --------------------------------------------------------------------------------

Json optional_json(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

asio::awaitable<ServerResponse> recent_changes(CedarFolderService& service, ServerRequest& request) {
    auto number = integer_query(request, "number", 30);
    // Zero passes and is handed on as the limit; only negative numbers are refused.
    if (number < 0) {
        throw input_error("number must not be negative");
    }
    auto folder = service.config().get_cedar_folder(request.param("folder"));
    // Fetched once before the loop, so all rows are checked against the same set of conflicts,
    // looked up by relpath.
    auto conflicts = folder->list_conflicts();
    Json answer = Json::array();
    for (const auto& recent : folder->get_recent_remotesnapshot_paths(number)) {
        answer.push_back({{"relpath", recent.relpath},
                          {"modified", optional_json(recent.mtime_seconds)},
                          {"last-updated", recent.last_updated_seconds},
                          {"conflicted", conflicts.count(recent.relpath) > 0}});
    }
    co_return untyped_json_response(200, answer);
}

asio::awaitable<ServerResponse> file_status(CedarFolderService& service, ServerRequest& request) {
    auto folder = service.config().get_cedar_folder(request.param("folder"));
    Json answer = Json::array();
    for (const auto& row : folder->get_all_current_snapshot_pathstates()) {
        Json duration = nullptr;
        // A duration of 0 is reported as null, just like a missing one. The test also guards the
        // dereference below, which needs a value to convert.
        if (row.upload_duration_ns && *row.upload_duration_ns != 0) {
            duration = *fs::ns_to_seconds_float(row.upload_duration_ns);
        }
        // `mtime` and `size` may be absent and then become null, while `last-updated` is
        // dereferenced directly and so relies on every row having a time.
        answer.push_back({{"relpath", row.relpath},
                          {"mtime", optional_json(fs::ns_to_seconds(row.path_state.mtime_ns))},
                          {"last-updated", *fs::ns_to_seconds(row.last_updated_ns)},
                          {"last-upload-duration", std::move(duration)},
                          {"size", optional_json(row.path_state.size)}});
    }
    co_return json_response(200, answer);
}

asio::awaitable<ServerResponse> list_conflicts(CedarFolderService& service, ServerRequest& request) {
    auto folder = service.config().get_cedar_folder(request.param("folder"));
    Json answer = Json::object();
    // Each path maps to an array of author names alone, in the order the configuration lists its
    // conflicts; nothing else of a conflict is passed on.
    for (const auto& [relpath, conflicts] : folder->list_conflicts()) {
        Json names = Json::array();
        for (const auto& conflict : conflicts) {
            names.push_back(conflict.author_name);
        }
        answer[relpath] = std::move(names);
    }
    co_return json_response(200, answer);
}

asio::awaitable<ServerResponse> grove_objects(CedarFolderService& service, ServerRequest& request) {
    auto folder = service.config().get_cedar_folder(request.param("folder"));
    // The parentheses matter: with braces, nlohmann's Json could take the sizes as an initializer
    // list and wrap them in an extra array.
    co_return json_response(200, Json(folder->get_grove_object_sizes()));
}

using Route = asio::awaitable<ServerResponse> (*)(CedarFolderService&, ServerRequest&);

// Adapts a free coroutine to the router's handler type. Unlike the lambda in `feature_switch`,
// this one is no coroutine: it passes its captures as arguments, which the route's own frame
// keeps, so the closure is not needed once the call has returned.
net::Handler bind(CedarFolderService& service, Route route) {
    return [&service, route](ServerRequest& request) { return route(service, request); };
}

}  // namespace

// The names in braces must match the strings the routes give to `request.param`, here "feature"
// and "folder". "/v1/status" has no entry because WebApi hands it to the status handler, when one
// is set, before this router is asked.
void add_routes(net::Router& router, CedarFolderService& service) {
    router.add("POST", "/v1/config/enable-feature/{feature}", feature_switch(service, Switch::enable));
    router.add("POST", "/v1/config/disable-feature/{feature}", feature_switch(service, Switch::disable));
    router.add("POST", "/v1/cedar-folder", bind(service, add_folder));
    router.add("GET", "/v1/cedar-folder", bind(service, list_folders));
    router.add("DELETE", "/v1/cedar-folder/{folder}", bind(service, leave_folder));
    router.add("GET", "/v1/cedar-folder/{folder}/participants", bind(service, list_participants));
    router.add("POST", "/v1/cedar-folder/{folder}/participants", bind(service, add_participant));
    router.add("GET", "/v1/snapshot", bind(service, list_snapshots));
    router.add("PUT", "/v1/cedar-folder/{folder}/scan-local", bind(service, scan_local));
    router.add("PUT", "/v1/cedar-folder/{folder}/poll-remote", bind(service, poll_remote));
    router.add("PUT", "/v1/cedar-folder/{folder}/accept-root", bind(service, accept_root));
    router.add("POST", "/v1/cedar-folder/{folder}/snapshot", bind(service, add_snapshot));
    router.add("GET", "/v1/cedar-folder/{folder}/recent-changes", bind(service, recent_changes));
    router.add("GET", "/v1/cedar-folder/{folder}/file-status", bind(service, file_status));
    router.add("GET", "/v1/cedar-folder/{folder}/conflicts", bind(service, list_conflicts));
    router.add("GET", "/v1/cedar-folder/{folder}/grove-objects", bind(service, grove_objects));
}

}  // namespace v1

// The entry point declared in the header; it forwards to namespace `v1`, where the helpers can be
// named without qualification.
void add_v1_routes(net::Router& router, CedarFolderService& service) { v1::add_routes(router, service); }

}  // namespace cedar::daemon
