// The HTTP client's own limits against a real server on 127.0.0.1: requests that could split a
// message head are refused before anything is sent, a server that stops answering (or a
// listener that never accepts) fails the request after a test-sized timeout, and whole bodies
// are read into memory only up to a bound.
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/router.h"
#include "support/loop.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace cedar::net {
namespace {

using namespace std::chrono_literals;
using testing::run;

class HttpClientLimitsTest : public ::testing::Test {
protected:
    HttpClientLimitsTest() {
        router_.add("GET", "/size/{n}", [](ServerRequest& request) -> asio::awaitable<ServerResponse> {
            co_return ServerResponse::text(200, std::string(std::stoul(request.param("n")), 'z'));
        });
        router_.add("GET", "/slow", [this](ServerRequest&) -> asio::awaitable<ServerResponse> {
            asio::steady_timer wait(io_, 1h);
            co_await wait.async_wait(asio::use_awaitable);
            co_return ServerResponse::text(200, "late");
        });
        router_.add("GET", "/headers", [this](ServerRequest& request) -> asio::awaitable<ServerResponse> {
            ++served_;
            co_return ServerResponse::text(200, request.header("X-Test").value_or("-"));
        });
        server_ = std::make_unique<HttpServer>(io_.get_executor(), router_.handler());
        where_ = server_->listen(Endpoint::tcp("127.0.0.1", 0));
    }
    ~HttpClientLimitsTest() override { run(io_, server_->stop()); }

    template <class Error>
    static std::string failure_of(const std::function<void()>& action) {
        try {
            action();
        } catch (const Error& error) {
            return error.what();
        }
        ADD_FAILURE() << "no failure";
        return {};
    }

    asio::io_context io_;
    Router router_;
    std::unique_ptr<HttpServer> server_;
    Endpoint where_;
    int served_ = 0;
};

TEST_F(HttpClientLimitsTest, requests_that_could_split_the_head_are_refused_before_sending) {
    HttpClient client(io_.get_executor(), where_);
    std::vector<ClientRequest> refused{
        {"GET", "/headers", {{"X-Test", "a\r\nX-Injected: 1"}}, {}},
        {"GET", "/headers", {{"X-Test", "a\nb"}}, {}},
        {"GET", "/headers", {{"X-Test: x\r\nY", "1"}}, {}},
        {"GET", "/headers", {{"", "1"}}, {}},
        {"GET", "/headers HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /headers", {}, {}},
        {"GET", "/a b", {}, {}},
        {"GET /x", "/headers", {}, {}},
    };
    for (auto& request : refused) {
        EXPECT_THROW(run(io_, client.request(request)), std::invalid_argument) << request.target;
    }
    EXPECT_EQ(client.connections_opened(), 0u);
    EXPECT_EQ(served_, 0);
    EXPECT_THROW(HttpClient(io_.get_executor(), where_, "host\r\nX: 1"), std::invalid_argument);

    auto fine = run(io_, client.request(ClientRequest{"GET", "/headers", {{"X-Test", "tab\tand text"}}, {}}));
    EXPECT_EQ(fine.body, "tab\tand text");
}

TEST_F(HttpClientLimitsTest, a_server_that_stops_answering_times_out_and_the_client_recovers) {
    HttpClient client(io_.get_executor(), where_, {}, ClientTimeouts{1s, 50ms});
    auto error = failure_of<boost::system::system_error>(
        [&] { run(io_, client.request(ClientRequest{"GET", "/slow", {}, {}})); });
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;

    // A request of its own may wait longer than the client's default; this one is answered
    // in time on a fresh connection.
    ClientRequest patient{"GET", "/size/3", {}, {}};
    patient.timeouts = ClientTimeouts{1s, 10s};
    EXPECT_EQ(run(io_, client.request(std::move(patient))).body, "zzz");
}

TEST_F(HttpClientLimitsTest, connecting_to_a_listener_that_never_accepts_times_out) {
    // A listener whose queue is full: the kernel ignores further connection attempts.
    asio::ip::tcp::acceptor full(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    full.listen(0);
    auto where = Endpoint::tcp("127.0.0.1", full.local_endpoint().port());
    std::vector<Socket> queued;
    std::string error;
    for (int i = 0; i < 8 && error.empty(); ++i) {
        try {
            run(io_, [&]() -> asio::awaitable<void> {
                queued.push_back(co_await connect(io_.get_executor(), where, 200ms));
            }());
        } catch (const boost::system::system_error& e) {
            error = e.what();
        }
    }
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

TEST_F(HttpClientLimitsTest, whole_bodies_are_read_only_up_to_the_limit) {
    HttpClient client(io_.get_executor(), where_);
    ClientRequest small{"GET", "/size/1000", {}, {}};
    small.response_limit = 1000;
    EXPECT_EQ(run(io_, client.request(std::move(small))).body.size(), 1000u);

    ClientRequest large{"GET", "/size/1001", {}, {}};
    large.response_limit = 1000;
    EXPECT_THROW(run(io_, client.request(std::move(large))), ResponseTooLarge);

    // A caller reading a response it opened gets the same bound.
    auto streamed = run(io_, [&]() -> asio::awaitable<std::string> {
        // Named, not braced inside co_await: g++ 12 may destroy such a temporary twice.
        ClientRequest request{"GET", "/size/300000", {}, {}};
        auto response = co_await client.open(std::move(request));
        try {
            co_await response.read_all(100'000);
        } catch (const ResponseTooLarge& e) {
            co_return e.what();
        }
        co_return "read it all";
    }());
    EXPECT_NE(streamed, "read it all");

    // The connections whose bodies were left unread are gone; the client carries on.
    EXPECT_EQ(run(io_, client.request(ClientRequest{"GET", "/size/2", {}, {}})).body, "zz");
}

}  // namespace
}  // namespace cedar::net
