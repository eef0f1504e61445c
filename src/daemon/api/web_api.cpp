#include "daemon/api/web_api.h"

#include "config/errors.h"
#include "daemon/api/api_requests.h"
#include "text/json_text.h"


#include <algorithm>
#include <limits>
#include <utility>

namespace cedar::daemon {

// Named so that, in a unity batch, these helpers never meet another file's of the same name.
namespace web_frame {
namespace {

// The API's two trees; the first path segment names one.
bool is_tree(const net::ServerRequest& request, std::string_view name) {
    return !request.segments().empty() && request.segments().front() == name;
}

bool is_status_path(const net::ServerRequest& request) {
    const auto& segments = request.segments();
    return segments.size() == 2 && segments[0] == "v1" && segments[1] == "status";
}

net::ServerResponse unauthorized() {
    net::ServerResponse response;
    response.status = 401;
    return response;
}

}  // namespace
}  // namespace web_frame

bool is_authorized(const net::Headers& headers, std::string_view token) {
    return net::has_bearer_token(headers, token);
}

asio::awaitable<nlohmann::ordered_json> load_json(net::ServerRequest& request) {
    // The request's own limit (the server's body limit) bounds the body.
    auto body = co_await request.read_body(std::numeric_limits<std::size_t>::max());
    co_return parse_json_body(body);
}

std::string json_text(const nlohmann::ordered_json& value) { return text::json_text_spaced(value); }

net::ServerResponse json_response(unsigned status, const nlohmann::ordered_json& value) {
    return net::ServerResponse::json(status, json_text(value));
}

net::ServerResponse untyped_json_response(unsigned status, const nlohmann::ordered_json& value) {
    net::ServerResponse response;
    response.status = status;
    response.body = json_text(value);
    return response;
}

WebApi::WebApi(AuthTokenSource get_auth_token, log::PlainLog& log)
    : get_auth_token_(std::move(get_auth_token)), log_(log) {
    experimental_.add("GET", "/experimental/about", [](net::ServerRequest&) -> asio::awaitable<net::ServerResponse> {
        net::ServerResponse response;
        response.body = "All API methods in this tree may change with any version";
        co_return response;
    });
}

net::Handler WebApi::handler() {
    return [this](net::ServerRequest& request) { return serve(request); };
}

asio::awaitable<net::ServerResponse> WebApi::serve(net::ServerRequest& request) {
    if (web_frame::is_tree(request, "v1")) {
        co_return co_await serve_tree(v1_, request);
    }
    if (web_frame::is_tree(request, "experimental")) {
        co_return co_await serve_tree(experimental_, request);
    }
    // Not part of the API: the server answers as it does for any unknown path.
    throw net::RoutingError(404, "Sorry, but I couldn't find the object you requested.");
}

asio::awaitable<net::ServerResponse> WebApi::serve_tree(const net::Router& tree, net::ServerRequest& request) {
    if (!is_authorized(request.headers(), get_auth_token_())) {
        co_return web_frame::unauthorized();
    }
    // The token holder's connection stays open and keeps its place (net/http_server.h).
    request.trust_connection();
    std::exception_ptr failure;
    try {
        if (status_handler_ && web_frame::is_status_path(request)) {
            co_return co_await status_handler_(request);
        }
        co_return co_await tree.dispatch(request);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return error_response(failure, log_);
}

}  // namespace cedar::daemon
