/*
 * Turns typed calls into HTTP requests to a local daemon and its JSON answers into values or
 * exceptions. Each endpoint method of the client builds a target, and a JSON body where one is
 * needed, and passes both to `call`, which asks the token source for a token, sends the request
 * through `authorized_request` and parses the answer. A status other than 200 or 201 becomes a
 * CedarFolderApiError carrying the parsed body, while a daemon that cannot be connected to becomes
 * a CannotAccessAPIError. The two factories at the end build the HTTP client from an endpoint
 * description and tie the token source to the configuration database.
 */
#include "cli/api_client.h"

#include "config/endpoints.h"
#include "config/global_config.h"
#include "net/http.h"
#include "text/json_text.h"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace cedar::cli {

namespace {

using Json = nlohmann::ordered_json;
using text::NonAscii;

// Only `folder` is percent-encoded. `rest` is appended as it stands, so that it can carry slashes
// and a query; callers must encode whatever values they put into it. With prefix "/v1", folder
// "photos" and rest "/conflicts" the result is "/v1/cedar-folder/photos/conflicts".
std::string folder_path(std::string_view prefix, const std::string& folder, std::string_view rest = {}) {
    return fmt::format("{}/cedar-folder/{}{}", prefix, net::percent_encode(folder), rest);
}

std::string v1(const std::string& folder, std::string_view rest = {}) { return folder_path("/v1", folder, rest); }

std::string experimental(const std::string& folder, std::string_view rest) {
    return folder_path("/experimental", folder, rest);
}

// The keys of an ordered_json keep their insertion order, so a body is written in the order in
// which its initializer lists them.
std::string body_text(const Json& body, NonAscii non_ascii = NonAscii::as_is) {
    return text::json_text_spaced(body, {non_ascii});
}

// An absent interval is sent as an explicit null and not left out, so the key is present in the
// body either way.
Json scan_interval_json(const std::optional<long long>& scan_interval) {
    return scan_interval ? Json(*scan_interval) : Json(nullptr);
}

// Puts the reason first and the remaining fields of an object body in parentheses. Code 404 with
// {"reason": "gone", "a": 1} ends in "error 404: gone (a: 1)". A body that is not an object adds
// nothing: the text then ends in "null", as it does for a missing or null reason.
std::string error_text(unsigned code, const Json& body, const std::optional<std::string>& reason) {
    auto text = fmt::format("Cedar Folder HTTP API reported error {}: {}", code, reason ? *reason : "null");
    std::string others;
    if (body.is_object()) {
        for (const auto& [name, value] : body.items()) {
            if (name == "reason") {
                continue;
            }
            others += fmt::format("{}{}: {}", others.empty() ? "" : ", ", name, body_text(value));
        }
    }
    if (!others.empty()) {
        text += fmt::format(" ({})", others);
    }
    return text;
}

// Returns nothing for a body that is not an object and for a reason that is missing or null. The
// order of the tests matters: `contains` has to come before the indexing, because looking up a
// missing key in a const object is undefined in nlohmann::json.
std::optional<std::string> reason_of(const Json& body) {
    if (!body.is_object() || !body.contains("reason") || body["reason"].is_null()) {
        return std::nullopt;
    }
    const auto& reason = body["reason"];
    // A string is taken without its JSON quotes; any other type is kept as JSON text, so a reason
    // of 5 reads "5".
    return reason.is_string() ? reason.get<std::string>() : body_text(reason);
}

}  // namespace

// The base class is initialised first, so the message is built while the parameter `body` is still
// intact. After the move only the member holds the data, which is why `reason` reads `this->body`;
// the class must therefore declare `body` before `reason`.
CedarFolderApiError::CedarFolderApiError(unsigned code, Json body)
    : ApiClientError(error_text(code, body, reason_of(body))),
      code(code),
      body(std::move(body)),
      reason(reason_of(this->body)) {}

CedarFolderClient::CedarFolderClient(std::shared_ptr<net::HttpClient> http_client, TokenSource get_api_token)
    : http_(std::move(http_client)), get_api_token_(std::move(get_api_token)) {}

// The token source is asked again on each call, so no token is kept between requests. The
// coroutine uses `http_` through `this`, so the client object must outlive the awaited call. The
// strings are taken by value because an asio awaitable starts only when it is awaited, when a
// caller's temporaries may already be gone.
asio::awaitable<Json> CedarFolderClient::call(std::string method, std::string target, std::string body,
                                              std::optional<net::ClientTimeouts> timeouts) {
    auto response = co_await authorized_request(*http_, get_api_token_(), std::move(method), std::move(target),
                                                std::move(body), timeouts);
    // Parsed before the status is looked at: an answer without a JSON body (a 401 has an empty
    // one) fails with the parser's error.
    auto parsed = Json::parse(response.body);
    // A success with any other status, such as 202, is also thrown as an error.
    if (response.status != 200 && response.status != 201) {
        throw CedarFolderApiError(response.status, std::move(parsed));
    }
    co_return parsed;
}

asio::awaitable<Json> CedarFolderClient::list_folders(bool include_secret_information) {
    std::string target = include_secret_information ? "/v1/cedar-folder?include_secret_information=1" : "/v1/cedar-folder";
    co_return co_await call("GET", std::move(target));
}

asio::awaitable<Json> CedarFolderClient::recent_changes(std::string folder_name, std::optional<long long> number) {
    auto target = v1(folder_name, "/recent-changes");
    // Zero counts as a given number and is sent as "?number=0"; only an absent one leaves the
    // query out.
    if (number) {
        target += fmt::format("?number={}", *number);
    }
    co_return co_await call("GET", std::move(target));
}

asio::awaitable<Json> CedarFolderClient::add_snapshot(std::string folder, std::string relpath) {
    // The path is encoded here because `v1` encodes the folder name alone.
    co_return co_await call("POST", v1(folder, "/snapshot?path=" + net::percent_encode(relpath)));
}

asio::awaitable<Json> CedarFolderClient::file_status(std::string folder) {
    co_return co_await call("GET", v1(folder, "/file-status"));
}

asio::awaitable<Json> CedarFolderClient::add_participant(std::string folder, std::string author_name,
                                                         std::string personal_dmd) {
    Json body = {{"author", {{"name", author_name}}}, {"personal_dmd", personal_dmd}};
    // Unlike the other bodies built here, this one asks for non-ASCII characters to be escaped.
    co_return co_await call("POST", v1(folder, "/participants"), body_text(body, NonAscii::escaped));
}

asio::awaitable<Json> CedarFolderClient::list_participants(std::string folder) {
    co_return co_await call("GET", v1(folder, "/participants"));
}

asio::awaitable<Json> CedarFolderClient::list_conflicts(std::string folder) {
    co_return co_await call("GET", v1(folder, "/conflicts"));
}

asio::awaitable<Json> CedarFolderClient::grove_objects(std::string folder) {
    co_return co_await call("GET", v1(folder, "/grove-objects"));
}

asio::awaitable<Json> CedarFolderClient::add_folder(std::string folder, std::string author_name,
                                                    std::filesystem::path local_path, long long poll_interval,
                                                    std::optional<long long> scan_interval) {
    Json body = {{"name", folder},
                 {"author_name", author_name},
                 {"local_path", local_path.string()},
                 {"poll_interval", poll_interval},
                 {"scan_interval", scan_interval_json(scan_interval)}};
    // The new folder's name travels in the body, not in the target, so it is not percent-encoded.
    co_return co_await call("POST", "/v1/cedar-folder", body_text(body));
}

asio::awaitable<Json> CedarFolderClient::scan_folder_local(std::string folder) {
    co_return co_await call("PUT", v1(folder, "/scan-local"));
}

asio::awaitable<Json> CedarFolderClient::poll_folder_remote(std::string folder) {
    co_return co_await call("PUT", v1(folder, "/poll-remote"));
}

namespace {

// "?k=v&k2=v2" of the parameters that are given, values percent-encoded.
std::string query_of(std::initializer_list<std::pair<std::string_view, std::optional<std::string>>> parameters) {
    std::string query;
    for (const auto& [key, value] : parameters) {
        if (!value) continue;
        query += query.empty() ? '?' : '&';
        query += fmt::format("{}={}", key, net::percent_encode(*value));
    }
    return query;
}

// Keeps "absent" apart from zero: 0 becomes "0" and is sent, while nullopt stays nullopt and is
// dropped by `query_of`.
std::optional<std::string> text_of(const std::optional<long long>& number) {
    return number ? std::optional(std::to_string(*number)) : std::nullopt;
}

}  // namespace

asio::awaitable<Json> CedarFolderClient::resolve_conflict(std::string folder, std::string relpath, std::string keep,
                                                          std::optional<std::string> from) {
    // Built before the co_await: g++ 12 cannot keep an initializer list in a coroutine frame.
    auto target = v1(folder, "/resolve" + query_of({{"path", relpath}, {"keep", keep}, {"from", from}}));
    co_return co_await call("POST", std::move(target));
}

asio::awaitable<Json> CedarFolderClient::file_history(std::string folder, std::string relpath,
                                                      std::optional<long long> limit, std::optional<std::string> after) {
    auto target = v1(folder, "/history" + query_of({{"path", relpath}, {"limit", text_of(limit)}, {"after", after}}));
    co_return co_await call("GET", std::move(target));
}

asio::awaitable<Json> CedarFolderClient::deleted_files(std::string folder, std::optional<long long> limit,
                                                       std::optional<long long> offset) {
    auto target = v1(folder, "/deleted" + query_of({{"limit", text_of(limit)}, {"offset", text_of(offset)}}));
    co_return co_await call("GET", std::move(target));
}

asio::awaitable<Json> CedarFolderClient::restore_version(std::string folder, std::string relpath, std::string version,
                                                         std::optional<std::string> to) {
    auto target = v1(folder, "/restore" + query_of({{"path", relpath}, {"version", version}, {"to", to}}));
    co_return co_await call("POST", std::move(target));
}

asio::awaitable<Json> CedarFolderClient::ignore_rules(std::string folder, std::optional<std::string> relpath) {
    auto target = v1(folder, "/ignored" + query_of({{"path", relpath}}));
    co_return co_await call("GET", std::move(target));
}

asio::awaitable<Json> CedarFolderClient::accept_root(std::string folder) {
    co_return co_await call("PUT", v1(folder, "/accept-root"));
}

asio::awaitable<Json> CedarFolderClient::leave_folder(std::string folder, bool really_delete_write_capability) {
    // The flag is sent when false as well, so the request states the choice explicitly.
    Json body = {{"really-delete-write-capability", really_delete_write_capability}};
    co_return co_await call("DELETE", v1(folder), body_text(body));
}

asio::awaitable<Json> CedarFolderClient::invite(std::string folder, std::string participant_name, std::string mode) {
    Json body = {{"participant-name", participant_name}, {"mode", mode}};
    co_return co_await call("POST", experimental(folder, "/invite"), body_text(body));
}

asio::awaitable<Json> CedarFolderClient::invite_wait(std::string folder, std::string invite_id) {
    Json body = {{"id", invite_id}};
    // The answer comes when a person on another device has typed the code in: minutes, or
    // more. Connecting keeps its limit.
    auto timeouts = http_->timeouts();
    // `timeouts` is a copy handed over with this one request; the limits of the shared HTTP client
    // stay as they are for other calls.
    timeouts.io = std::chrono::milliseconds::zero();
    co_return co_await call("POST", experimental(folder, "/invite-wait"), body_text(body), timeouts);
}

asio::awaitable<Json> CedarFolderClient::join(std::string folder, std::string invite_code,
                                              std::filesystem::path local_dir, std::string author,
                                              long long poll_interval, std::optional<long long> scan_interval,
                                              std::optional<bool> read_only) {
    Json body = {{"invite-code", invite_code},
                 {"local-directory", local_dir.string()},
                 {"author", author},
                 {"poll-interval", poll_interval},
                 {"scan-interval", scan_interval_json(scan_interval)}};
    // Three states reach the daemon: true, false, or no key at all when the caller made no choice.
    // This differs from "scan-interval" above, whose absence is sent as null.
    if (read_only) {
        body["read-only"] = *read_only;
    }
    co_return co_await call("POST", experimental(folder, "/join"), body_text(body));
}

asio::awaitable<Json> CedarFolderClient::list_invites(std::string folder) {
    co_return co_await call("GET", experimental(folder, "/invites"));
}

asio::awaitable<Json> CedarFolderClient::cancel_invite(std::string folder, std::string invite_id) {
    Json body = {{"id", invite_id}};
    co_return co_await call("POST", experimental(folder, "/invite-cancel"), body_text(body));
}

asio::awaitable<Json> CedarFolderClient::enable_feature(std::string feature) {
    co_return co_await call("POST", "/v1/config/enable-feature/" + net::percent_encode(feature));
}

asio::awaitable<Json> CedarFolderClient::disable_feature(std::string feature) {
    co_return co_await call("POST", "/v1/config/disable-feature/" + net::percent_encode(feature));
}

// Returns the response whatever its status; judging it is left to the caller. `http_client` is
// held by reference and must live until the awaitable has finished.
asio::awaitable<net::FullResponse> authorized_request(net::HttpClient& http_client, std::string token,
                                                      std::string method, std::string target, std::string body,
                                                      std::optional<net::ClientTimeouts> timeouts) {
    net::ClientRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = {{"Authorization", "Bearer " + token}};
    request.body = std::move(body);
    request.timeouts = timeouts;
    // Has to be read before the request starts, as the handler below compares against it. If it
    // was 3 and is still 3 after the failure, no connection was made; if it is 4, the original
    // error goes up.
    auto opened_before = http_client.connections_opened();
    try {
        co_return co_await http_client.request(std::move(request));
    } catch (const boost::system::system_error&) {
        // This request opened no connection, so none could be made: the daemon is not there.
        // (A kept-alive connection that fails and cannot be replaced lands here too; the
        // daemon has gone then as well.) A failure on a connection this request opened is
        // something else and goes up as it is.
        if (http_client.connections_opened() == opened_before) {
            throw CannotAccessAPIError();
        }
        throw;
    }
}

// Any kind other than tcp is treated as a Unix socket, and then only the path of the description
// is used.
std::shared_ptr<net::HttpClient> create_http_client(async::Executor ex, std::string_view endpoint_description) {
    auto client = config::parse_client_endpoint(endpoint_description);
    auto endpoint = client.kind == config::ClientEndpoint::Kind::tcp ? net::Endpoint::tcp(client.host, client.port)
                                                                     : net::Endpoint::unix_socket(client.path);
    return std::make_shared<net::HttpClient>(std::move(ex), std::move(endpoint));
}

// The token source captures `config` by reference, so the database must outlive the returned
// client and any copy of its token source.
CedarFolderClient create_cedar_folder_client(config::GlobalConfigDatabase& config,
                                             std::shared_ptr<net::HttpClient> http_client) {
    return CedarFolderClient(std::move(http_client), [&config] { return config.api_token(); });
}

}  // namespace cedar::cli
