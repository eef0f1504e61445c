// The HTTP API's answer to each kind of failure that can leave a route: status, body, headers,
// and which failures are worth a line on the daemon's output.
#include "daemon/api/web_api.h"

#include "async/cancelled.h"
#include "async/clock.h"
#include "config/errors.h"
#include "grid/grove_client.h"
#include "net/router.h"
#include "wormhole/error.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cedar::daemon {
namespace {

// Every failure goes in as an exception_ptr, so exceptions of unrelated types, and even a thrown
// int, pass through the same call without a throw in the test.
TEST(WebErrors, each_failure_kind_gets_its_status_and_json_reason) {
    struct Case {
        std::string name;
        std::exception_ptr failure;
        unsigned status;
        std::string body;
        bool printed;
    };
    // The argument order matters in the storage-server case: (1, 3) reads as one server present
    // and three wanted, which gives "Wanted 3 storage-servers but have 1".
    const std::vector<Case> cases = {
        {"API error with extra fields",
         std::make_exception_ptr(config::APIError(500, "Problems", nlohmann::ordered_json{{"details", {{"/s", "busy"}}}})),
         500, R"({"reason": "Problems", "details": {"/s": "busy"}})", false},
        {"API error without a code", std::make_exception_ptr(config::APIError(std::nullopt, "odd")), 500,
         R"({"reason": "odd"})", false},
        {"no such folder", std::make_exception_ptr(config::NoSuchCedarFolder("x")), 404,
         R"({"reason": "No such cedar-folder 'x'"})", false},
        {"wormhole", std::make_exception_ptr(wormhole::WormholeError("the code was wrong")), 502,
         R"({"reason": "Failed to establish Magic Wormhole: the code was wrong"})", false},
        {"routing", std::make_exception_ptr(net::RoutingError(404, "Nothing here.")), 404,
         R"({"reason": "Nothing here."})", false},
        {"body too large", std::make_exception_ptr(net::BodyTooLarge()), 413,
         R"({"reason": "Request body too large"})", false},
        {"too few storage servers", std::make_exception_ptr(grid::InsufficientStorageServers(1, 3)), 500,
         R"({"reason": "Wanted 3 storage-servers but have 1"})", false},
        {"cancelled", std::make_exception_ptr(async::Cancelled()), 410, R"({"reason": "cancelled"})", false},
        {"aborted operation",
         std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), 410,
         R"({"reason": "cancelled"})", false},
        {"value error", std::make_exception_ptr(std::invalid_argument("secret detail")), 500,
         R"({"reason": "unexpected error processing request"})", true},
        {"not an exception", std::make_exception_ptr(42), 500,
         R"({"reason": "unexpected error processing request"})", true},
    };
    for (const auto& c : cases) {
        // A fresh stream for each case keeps a line printed for one failure from counting for the
        // next.
        std::ostringstream out;
        log::PlainLog log(out, async::real_clock());
        auto response = error_response(c.failure, log);
        EXPECT_EQ(response.status, c.status) << c.name;
        // The body is compared as exact text, so the space after each colon and comma and the
        // order of the members count. For the value error this also shows that "secret detail"
        // stays out of the answer.
        EXPECT_EQ(response.body, c.body) << c.name;
        EXPECT_EQ(net::find_header(response.headers, "Content-Type"), "application/json") << c.name;
        // Comparing two booleans checks both directions: an expected failure must print the line,
        // and the ones with a reason of their own must not.
        EXPECT_EQ(out.str().find("unexpected error processing request") != std::string::npos, c.printed)
            << c.name << ": " << out.str();
    }
}

TEST(WebErrors, a_routing_error_keeps_its_headers_but_not_its_length_or_type) {
    std::ostringstream out;
    log::PlainLog log(out, async::real_clock());
    // The length 3 belongs to some other body and would be wrong for the JSON one. Its name is in
    // lower case here, so dropping it has to ignore case.
    auto failure = std::make_exception_ptr(net::RoutingError(
        405, "Not allowed.", {{"Allow", "GET, POST"}, {"Content-Type", "text/plain"}, {"content-length", "3"}}));
    auto response = error_response(failure, log);
    EXPECT_EQ(response.status, 405u);
    // The whole list is compared, order included: the JSON type comes first, then the one header
    // that was kept. A leftover text/plain entry would fail here.
    EXPECT_EQ(response.headers, (net::Headers{{"Content-Type", "application/json"}, {"Allow", "GET, POST"}}));
}

}  // namespace
}  // namespace cedar::daemon
