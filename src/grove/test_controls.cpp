/*
 * Lets a test change how a running node behaves through HTTP routes. The control routes set the
 * connected server count, the latency and a queue of faults, and `before_request` applies the last
 * two to a request and logs it. Its result is either an injected answer or nothing, which means
 * the request proceeds normally. Both sides work on the same members without locks, so they must
 * run on one thread.
 */
#include "grove/test_controls.h"

#include <chrono>
#include <utility>

namespace cedar::grove {

namespace {

using net::ServerRequest;
using net::ServerResponse;

constexpr std::size_t control_body_limit = 64 * 1024;

// A missing body counts as the empty object, so `curl -X POST .../reset` works.
std::optional<nlohmann::json> parse_object(const std::string& body) {
    // With exceptions off, bad JSON comes back as a discarded value. Valid JSON of another type,
    // such as `[]`, is refused too.
    auto parsed = nlohmann::json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

ServerResponse refused(std::string text) { return ServerResponse::text(400, std::move(text)); }

ServerResponse done() { return ServerResponse::json(200, "{}"); }

}  // namespace

NodeTestControls::NodeTestControls(async::Executor ex, std::uint32_t servers)
    : ex_(std::move(ex)), servers_(servers), connected_(servers) {}

void NodeTestControls::add_routes(net::Router& router) {
    router.add("POST", "/test-controls/servers", [this](ServerRequest& request) -> asio::awaitable<ServerResponse> {
        auto body = parse_object(co_await request.read_body(control_body_limit));
        if (!body) {
            co_return refused("The body must be a JSON object");
        }
        // A missing member becomes -1 and fails the range check. Testing for negatives first
        // matters, because -1 cast to unsigned would be 4294967295. With 10 servers, 0 to 10 pass
        // and 11 is refused.
        auto connected = body->value("connected", -1);
        if (connected < 0 || static_cast<std::uint32_t>(connected) > servers_) {
            co_return refused("connected must be between 0 and the number of servers");
        }
        connected_ = static_cast<std::uint32_t>(connected);
        co_return done();
    });
    router.add("POST", "/test-controls/faults", [this](ServerRequest& request) -> asio::awaitable<ServerResponse> {
        auto body = parse_object(co_await request.read_body(control_body_limit));
        if (!body) {
            co_return refused("The body must be a JSON object");
        }
        Fault fault;
        try {
            fault.remaining = body->value("count", std::uint64_t{1});
            fault.status = body->value("status", 500u);
            fault.drop = body->value("drop", false);
            // A null filter counts as absent, and an absent filter matches every request.
            if (body->contains("method") && !(*body)["method"].is_null()) {
                fault.method = (*body)["method"].get<std::string>();
            }
            if (body->contains("path_prefix") && !(*body)["path_prefix"].is_null()) {
                fault.path_prefix = (*body)["path_prefix"].get<std::string>();
            }
        } catch (const nlohmann::json::exception&) {
            co_return refused("Bad fault description");
        }
        if (fault.status < 100 || fault.status > 599) {
            co_return refused("Bad fault status");
        }
        faults_.push_back(std::move(fault));
        co_return done();
    });
    router.add("POST", "/test-controls/latency", [this](ServerRequest& request) -> asio::awaitable<ServerResponse> {
        auto body = parse_object(co_await request.read_body(control_body_limit));
        if (!body) {
            co_return refused("The body must be a JSON object");
        }
        // A missing member becomes -1 and is refused, while 0 is accepted and turns the delay off.
        auto seconds = body->value("seconds", -1.0);
        if (!(seconds >= 0 && seconds <= 600)) {
            co_return refused("seconds must be between 0 and 600");
        }
        latency_ = seconds;
        co_return done();
    });
    // A request already waiting out the old latency keeps its timer, but finds no earlier fault
    // when it wakes.
    router.add("POST", "/test-controls/reset", [this](ServerRequest&) -> asio::awaitable<ServerResponse> {
        connected_ = servers_;
        latency_ = 0;
        faults_.clear();
        request_log_ = nlohmann::json::array();
        co_return done();
    });
    router.add("GET", "/test-controls/requests", [this](ServerRequest&) -> asio::awaitable<ServerResponse> {
        co_return ServerResponse::json(200, request_log_.dump());
    });
}

// Logging comes before the wait, so the log keeps arrival order and includes requests that a fault
// answers. The fault is picked after the wait, so one added meanwhile can still apply.
asio::awaitable<std::optional<ServerResponse>> NodeTestControls::before_request(const ServerRequest& request) {
    request_log_.push_back({{"method", request.method()}, {"target", request.target()}});
    if (latency_ > 0) {
        // Microseconds keep fractions of a second: 0.25 becomes 250000.
        asio::steady_timer timer(ex_, std::chrono::microseconds(static_cast<std::int64_t>(latency_ * 1e6)));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return take_fault(request);
}

// The oldest matching fault wins, and only that one is counted down. If a fault with count 2 is
// followed by another that matches the same requests, the first two requests use the former and
// the third gets the latter.
std::optional<ServerResponse> NodeTestControls::take_fault(const ServerRequest& request) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if ((it->method && *it->method != request.method()) ||
            (it->path_prefix && !request.path().starts_with(*it->path_prefix))) {
            continue;
        }
        // The answer is built before the countdown, because erasing a used-up fault destroys the
        // fields it is built from and invalidates `it`.
        ServerResponse response = ServerResponse::text(it->status, "Injected failure");
        response.drop_connection = it->drop;
        if (--it->remaining == 0) {
            faults_.erase(it);
        }
        return response;
    }
    return std::nullopt;
}

}  // namespace cedar::grove
