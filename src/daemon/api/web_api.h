// WebApi: the frame of the daemon's HTTP API, the handler the API listener serves.
//
// The API has two trees, "/v1" (folders, snapshots, features, the status stream) and
// "/experimental" (invites). Each tree has its own Router whose patterns are written with the
// tree's prefix ("/experimental/cedar-folder/{folder}/invite"). For every request below a
// tree, and for the tree's own root ("/v1"), the handler
//   1. checks the bearer token (`is_authorized`); an unauthorized request gets 401 with an
//      empty body and no content type, and nothing else of it is looked at; an authorized one
//      vouches for its connection (`ServerRequest::trust_connection`), which the server then
//      keeps open, while it closes the connection of any request that did not vouch;
//   2. hands "/v1/status" (any method) to the status handler, when one is set;
//   3. otherwise dispatches to the tree's router and turns every failure leaving a route into
//      a JSON answer (`error_response`).
// Paths outside the two trees get the HTTP server's own 404. The experimental tree starts with
// GET /experimental/about (a fixed notice that its routes may change with any version).
//
// Adding routes: `v1_router().add(...)` / `experimental_router().add(...)`; a route returns
// `json_response(...)` or throws. Read JSON bodies with `load_json` (400 "Could not load
// JSON: ..." for a body that is not JSON). Routes may be added at any time before a request
// needs them; the routers must not change while a request is being dispatched.
//
// The status stream: `set_status_handler(h)` wires the WebSocket endpoint; `h` gets the
// request after the token was checked and normally answers `ServerResponse::take_over(...)`.
// Without one, "/v1/status" is a 404 like any unknown path.
//
// Runs on the loop thread. The WebApi must outlive the listener serving `handler()`.
#pragma once

#include "async/asio.h"
#include "log/plain_log.h"
#include "net/http_server.h"
#include "net/router.h"

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace cedar::daemon {

// The current API token, read at every request.
using AuthTokenSource = std::function<std::string()>;

// BearerTokenAuthorization: exactly one "Authorization" header whose value is the ASCII text
// "Bearer " followed by `token`. The comparison takes the same time wherever the first
// difference lies; values of another length or holding non-ASCII bytes never match.
bool is_authorized(const net::Headers& headers, std::string_view token);

// The request body parsed as JSON; APIError 400 "Could not load JSON: {parser's text}" when it
// is not JSON (an empty body included).
asio::awaitable<nlohmann::ordered_json> load_json(net::ServerRequest& request);

// `value` as an API answer body: one line, ", " and ": " separators, non-ASCII as \u escapes.
std::string json_text(const nlohmann::ordered_json& value);
// An answer with content type "application/json".
net::ServerResponse json_response(unsigned status, const nlohmann::ordered_json& value);
// An answer with a JSON body but no content type of its own (the routes that never set one).
net::ServerResponse untyped_json_response(unsigned status, const nlohmann::ordered_json& value);

// The answer to a failure that left a route, matched in this order:
//   config::APIError                 its code (500 without one), its JSON form
//   wormhole::WormholeError          502 "Failed to establish Magic Wormhole: {text}"
//   net::ClientError (routing, body) its status, {"reason": its text}, its headers (Allow, ...)
//   grid::InsufficientStorageServers 500 {"reason": its text}, logged
//   a cancellation                   410 {"reason": "cancelled"}
//   anything else                    500 "unexpected error processing request", logged to the
//                                    structured log and printed on `log`'s output
// Every answer has content type "application/json".
net::ServerResponse error_response(const std::exception_ptr& failure, log::PlainLog& log);

class WebApi {
public:
    // Neither is owned; both must outlive the WebApi.
    WebApi(AuthTokenSource get_auth_token, log::PlainLog& log);
    WebApi(const WebApi&) = delete;
    WebApi& operator=(const WebApi&) = delete;

    net::Router& v1_router() { return v1_; }
    net::Router& experimental_router() { return experimental_; }
    void set_status_handler(net::Handler handler) { status_handler_ = std::move(handler); }

    // The handler of the whole API (what the listener serves).
    net::Handler handler();

private:
    asio::awaitable<net::ServerResponse> serve(net::ServerRequest& request);
    asio::awaitable<net::ServerResponse> serve_tree(const net::Router& tree, net::ServerRequest& request);

    AuthTokenSource get_auth_token_;
    log::PlainLog& log_;
    net::Router v1_;
    net::Router experimental_;
    net::Handler status_handler_;
};

}  // namespace cedar::daemon
