// CedarFolderClient: the client side of the daemon's HTTP API, used by the command line for
// every subcommand that talks to a running daemon.
//
// Each operation knows its route's method, path and body, sends the bearer token read from the
// token source at that moment, and completes with the answer's parsed JSON body. Folder names
// and other path values travel as one percent-encoded segment each, so "a b?" stays one
// segment. Bodies are JSON with a space after every "," and ":", members in the documented
// order, non-ASCII characters as they are (UTF-8), except for `add_participant`, whose body
// escapes them as \u sequences.
//
// Failures:
//   CannotAccessAPIError  no connection could be made to the daemon's endpoint;
//   nlohmann::json::parse_error  the answer's body is not JSON, whatever its status (so also a
//                         401, whose body is empty);
//   CedarFolderApiError   a JSON answer whose status is neither 200 nor 201.
// The token never appears in an error text.
//
// Runs on the loop thread; the HTTP client is shared, the client holds nothing else.
#pragma once

#include "async/asio.h"
#include "net/http_client.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cedar::config {
class GlobalConfigDatabase;
}

namespace cedar::cli {

class ApiClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The daemon could not be reached at all.
class CannotAccessAPIError : public ApiClientError {
public:
    CannotAccessAPIError() : ApiClientError("Can't reach the cedar folder daemon at all") {}
};

// The daemon answered with an error: "Cedar Folder HTTP API reported error {code}: {reason}",
// then, when the body has members other than "reason", a space and "({name}: {JSON value},
// ...)" for each of them in order. A body without a "reason" shows "null" for it.
class CedarFolderApiError : public ApiClientError {
public:
    CedarFolderApiError(unsigned code, nlohmann::ordered_json body);

    unsigned code;
    nlohmann::ordered_json body;
    std::optional<std::string> reason;
};

// The current API token (the text sent after "Bearer ").
using TokenSource = std::function<std::string()>;

class CedarFolderClient {
public:
    using Json = nlohmann::ordered_json;

    CedarFolderClient(std::shared_ptr<net::HttpClient> http_client, TokenSource get_api_token);

    asio::awaitable<Json> list_folders(bool include_secret_information);
    asio::awaitable<Json> recent_changes(std::string folder_name, std::optional<long long> number = std::nullopt);
    asio::awaitable<Json> add_snapshot(std::string folder, std::string relpath);
    asio::awaitable<Json> file_status(std::string folder);
    asio::awaitable<Json> add_participant(std::string folder, std::string author_name, std::string personal_dmd);
    asio::awaitable<Json> list_participants(std::string folder);
    asio::awaitable<Json> list_conflicts(std::string folder);
    asio::awaitable<Json> grove_objects(std::string folder);
    // A null scan interval disables scanning.
    asio::awaitable<Json> add_folder(std::string folder, std::string author_name, std::filesystem::path local_path,
                                     long long poll_interval, std::optional<long long> scan_interval);
    asio::awaitable<Json> scan_folder_local(std::string folder);
    asio::awaitable<Json> poll_folder_remote(std::string folder);
    asio::awaitable<Json> accept_root(std::string folder);
    // Versions of files (daemon/api/version_routes.h).
    asio::awaitable<Json> resolve_conflict(std::string folder, std::string relpath, std::string keep,
                                           std::optional<std::string> from);
    asio::awaitable<Json> file_history(std::string folder, std::string relpath, std::optional<long long> limit,
                                       std::optional<std::string> after);
    asio::awaitable<Json> deleted_files(std::string folder, std::optional<long long> limit,
                                        std::optional<long long> offset);
    asio::awaitable<Json> restore_version(std::string folder, std::string relpath, std::string version,
                                          std::optional<std::string> to);
    // The ignore rules in force, and their decision for `relpath` (daemon/api/ignore_routes.h).
    asio::awaitable<Json> ignore_rules(std::string folder, std::optional<std::string> relpath);
    asio::awaitable<Json> leave_folder(std::string folder, bool really_delete_write_capability);

    asio::awaitable<Json> invite(std::string folder, std::string participant_name, std::string mode);
    // Waits, without a time limit, until the invitee has accepted or the invite has failed.
    asio::awaitable<Json> invite_wait(std::string folder, std::string invite_id);
    // "read-only" is sent only when `read_only` is given.
    asio::awaitable<Json> join(std::string folder, std::string invite_code, std::filesystem::path local_dir,
                               std::string author, long long poll_interval, std::optional<long long> scan_interval,
                               std::optional<bool> read_only);
    asio::awaitable<Json> list_invites(std::string folder);
    asio::awaitable<Json> cancel_invite(std::string folder, std::string invite_id);

    asio::awaitable<Json> enable_feature(std::string feature);
    asio::awaitable<Json> disable_feature(std::string feature);

    net::HttpClient& http_client() { return *http_; }

private:
    asio::awaitable<Json> call(std::string method, std::string target, std::string body = {},
                               std::optional<net::ClientTimeouts> timeouts = std::nullopt);

    std::shared_ptr<net::HttpClient> http_;
    TokenSource get_api_token_;
};

// Sends `method target` with the single header "Authorization: Bearer {token}" and `body`.
// Connection failures are thrown as CannotAccessAPIError; the answer is returned whole.
// `timeouts` replace the HTTP client's own for this request.
asio::awaitable<net::FullResponse> authorized_request(net::HttpClient& http_client, std::string token,
                                                      std::string method, std::string target,
                                                      std::string body = {},
                                                      std::optional<net::ClientTimeouts> timeouts = std::nullopt);

// An HTTP client that sends every request to the client endpoint string `endpoint_description`
// ("tcp:{host}:{port}" or "unix:{path}"); std::invalid_argument for any other string.
std::shared_ptr<net::HttpClient> create_http_client(async::Executor ex, std::string_view endpoint_description);

// A client whose token is the configuration's `api_token`, read at each request. The
// configuration must outlive the client.
CedarFolderClient create_cedar_folder_client(config::GlobalConfigDatabase& config,
                                             std::shared_ptr<net::HttpClient> http_client);

}  // namespace cedar::cli
