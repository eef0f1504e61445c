// Router: matches a request's path and method against a table of routes.
//
// A pattern is a "/"-separated path whose segments are literal text or "{name}"; a "{name}"
// segment matches exactly one non-empty, percent-decoded path segment. A path that no
// pattern matches is a 404; a path that some pattern matches, but not for this method, is a
// 405 whose "Allow" header lists the methods that would have matched.
#pragma once

#include "net/http_server.h"

#include <set>
#include <stdexcept>

namespace cedar::net {

// A request the router could not place. `headers` are those of the router's own answer
// (such as "Allow"); callers may answer in their own format with the same status.
class RoutingError : public std::runtime_error {
public:
    RoutingError(unsigned status, std::string description, Headers headers = {})
        : std::runtime_error(std::move(description)), status(status), headers(std::move(headers)) {}

    unsigned status;
    Headers headers;
};

class Router {
public:
    void add(std::string method, std::string_view pattern, Handler handler);

    // Sets the request's path parameters and runs the matching handler; RoutingError when no
    // route matches.
    asio::awaitable<ServerResponse> dispatch(ServerRequest& request) const;

    // A handler that dispatches and answers routing errors with a short text body.
    Handler handler() const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{name}" for a parameter
        Handler handler;
    };

    static bool match(const Route& route, const std::vector<std::string>& segments,
                      std::map<std::string, std::string>& params);

    std::vector<Route> routes_;
};

}  // namespace cedar::net
