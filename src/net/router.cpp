/*
 * Routes are tried in the order they were added, and the first whose path and method both fit runs
 * the request. Patterns are split once, when added, and then compared segment by segment with the
 * request's already decoded segments. Methods of routes that fit only the path are gathered along
 * the way, so a full pass without a winner can tell a 405 from a 404.
 */
#include "net/router.h"

#include <set>
#include <utility>

namespace cedar::net {

namespace {

// "/a/{id}" gives "a" and "{id}", while "/" gives no segments. A trailing slash counts: "/a/"
// gives "a" and an empty segment, so it is a different route from "/a".
std::vector<std::string> split_pattern(std::string_view pattern) {
    std::vector<std::string> segments;
    if (pattern.empty() || pattern == "/") {
        return segments;
    }
    if (pattern.front() == '/') {
        pattern.remove_prefix(1);
    }
    std::size_t start = 0;
    while (true) {
        auto slash = pattern.find('/', start);
        segments.emplace_back(pattern.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return segments;
}

bool is_parameter(const std::string& segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void Router::add(std::string method, std::string_view pattern, Handler handler,
                 std::optional<std::uint64_t> body_limit) {
    routes_.push_back(Route{std::move(method), split_pattern(pattern), std::move(handler), body_limit});
}

bool Router::match(const Route& route, const std::vector<std::string>& segments,
                   std::map<std::string, std::string>& params) {
    if (route.segments.size() != segments.size()) {
        return false;
    }
    // Collected apart from `params`, so a pattern that fails halfway leaves the caller's map
    // untouched.
    std::map<std::string, std::string> found;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& want = route.segments[i];
        if (is_parameter(want)) {
            if (segments[i].empty()) {
                return false;
            }
            found[want.substr(1, want.size() - 2)] = segments[i];
        } else if (want != segments[i]) {
            return false;
        }
    }
    params = std::move(found);
    return true;
}

asio::awaitable<ServerResponse> Router::dispatch(ServerRequest& request) const {
    std::set<std::string> allowed;
    for (const auto& route : routes_) {
        std::map<std::string, std::string> params;
        if (!match(route, request.segments(), params)) {
            continue;
        }
        if (route.method == request.method()) {
            request.set_params(std::move(params));
            if (route.body_limit) {
                request.set_body_limit(*route.body_limit);
            }
            // Parameters and body limit are in place before the handler starts, since the limit
            // must be set before the first read. `route` is referenced until the handler ends, so
            // no route may be added meanwhile.
            co_return co_await route.handler(request);
        }
        allowed.insert(route.method);
    }
    if (allowed.empty()) {
        throw RoutingError(404, "Sorry, but I couldn't find the object you requested.");
    }
    std::string allow;
    for (const auto& method : allowed) {
        allow += allow.empty() ? method : ", " + method;
    }
    throw RoutingError(405, "The method you requested is not allowed.", {{"Allow", allow}});
}

Handler Router::handler() const {
    // The handler holds a plain pointer: the router must outlive it and stay where it is.
    return [this](ServerRequest& request) { return dispatch(request); };
}

}  // namespace cedar::net
