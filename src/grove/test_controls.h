// NodeTestControls: the knobs by which tests steer a cedar-grove node from outside its
// process, served under "/test-controls/".
//
//   POST /test-controls/servers  {"connected": N}   how many simulated storage servers are
//                                                   connected (0 up to the configured number)
//   POST /test-controls/faults   {"count", "status", "drop", "method", "path_prefix"}
//                                answer the next matching requests with `status` (default 500,
//                                one request) or drop their connection
//   POST /test-controls/latency  {"seconds": S}     delay every request by S seconds
//   POST /test-controls/reset    {}                 back to the configured state
//   GET  /test-controls/requests                    the requests served so far, in order
//
// A node made without test controls has none of this: its server count is fixed.
// Used on the loop thread only, owned by the GroveNode whose router holds the routes.
#pragma once

#include "async/asio.h"
#include "net/http_server.h"
#include "net/router.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace cedar::grove {

class NodeTestControls {
public:
    NodeTestControls(async::Executor ex, std::uint32_t servers);
    NodeTestControls(const NodeTestControls&) = delete;
    NodeTestControls& operator=(const NodeTestControls&) = delete;

    // Adds the "/test-controls/" routes; the router must not outlive this object.
    void add_routes(net::Router& router);

    // Runs before every request that is not itself a control: logs it, waits out the set
    // latency, and returns the injected answer when a fault matches (counting it down).
    asio::awaitable<std::optional<net::ServerResponse>> before_request(const net::ServerRequest& request);

    std::uint32_t connected() const { return connected_; }

private:
    struct Fault {
        std::optional<std::string> method;
        std::optional<std::string> path_prefix;
        unsigned status = 500;
        bool drop = false;
        std::uint64_t remaining = 1;
    };

    std::optional<net::ServerResponse> take_fault(const net::ServerRequest& request);

    async::Executor ex_;
    std::uint32_t servers_;
    std::uint32_t connected_;
    double latency_ = 0;
    std::deque<Fault> faults_;
    nlohmann::json request_log_ = nlohmann::json::array();
};

}  // namespace cedar::grove
