// Router: matches a request's path and method against a table of routes.
//
// A pattern is a "/"-separated path whose segments are literal text or "{name}"; a "{name}"
// segment matches exactly one non-empty, percent-decoded path segment. A path that no
// pattern matches is a 404; a path that some pattern matches, but not for this method, is a
// 405 whose "Allow" header lists the methods that would have matched.
//
// Every route reads its body under a limit: the server's own (ServerLimits::max_body_bytes)
// unless the route was added with one of its own (a large upload).
#pragma once

#include "async/asio.h"
#include "net/http.h"
#include "net/http_server.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cedar::net {

// A request the router could not place. `headers` are those of the router's own answer
// (such as "Allow"); callers may answer in their own format with the same status. Left alone,
// the server answers it like any other client error.
class RoutingError : public ClientError {
public:
    RoutingError(unsigned status, std::string description, Headers headers = {})
        : ClientError(std::move(description), status, std::move(headers)) {}
};

class Router {
public:
    // `body_limit` replaces the server's body limit for this route.
    void add(std::string method, std::string_view pattern, Handler handler,
             std::optional<std::uint64_t> body_limit = std::nullopt);

    // Sets the request's path parameters and runs the matching handler; RoutingError when no
    // route matches.
    asio::awaitable<ServerResponse> dispatch(ServerRequest& request) const;

    // A handler that dispatches; the server answers routing errors with a short text body.
    Handler handler() const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{name}" for a parameter
        Handler handler;
        std::optional<std::uint64_t> body_limit;
    };

    static bool match(const Route& route, const std::vector<std::string>& segments,
                      std::map<std::string, std::string>& params);

    std::vector<Route> routes_;
};

}  // namespace cedar::net
