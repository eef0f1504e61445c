// The HTTP server's defences and error mapping, seen from real connections on 127.0.0.1:
// handler failures become 4xx or 500 answers on a connection that keeps serving, requests over
// a limit are refused, slow or idle clients are cut off after small test-sized timeouts, the
// number of connections is bounded, and a handler can take a connection over.
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/router.h"
#include "support/loop.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cedar::net {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::run_ready;
using testing::start;

// A test's upper bound on waiting for the server to act. It only ends a test that would
// otherwise hang; the behaviour checked happens after the server's much smaller timeouts.
constexpr auto guard = 10s;

// How many connections wait in the listen queue of the socket listening on 127.0.0.1:`port`,
// from the kernel's table (for a listening socket its receive queue is that count); -1 when
// no such socket listens.
int listen_queue_length(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    const auto local = fmt::format("0100007F:{:04X}", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues;
        fields >> slot >> local_address >> remote_address >> state >> queues;
        if (local_address == local && state == "0A") {
            return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return -1;
}

class HttpServerDefencesTest : public ::testing::Test {
protected:
    HttpServerDefencesTest() {
        router_.add("GET", "/ok", [](ServerRequest&) -> asio::awaitable<ServerResponse> {
            co_return ServerResponse::text(200, "ok");
        });
        // Vouches for its connection when the request carries the key, as the API does for its
        // token; refuses it otherwise.
        router_.add("GET", "/vouched", [](ServerRequest& request) -> asio::awaitable<ServerResponse> {
            if (request.header("X-Key") != "yes") {
                co_return ServerResponse::text(401, "");
            }
            request.trust_connection();
            co_return ServerResponse::text(200, "welcome");
        });
        router_.add("GET", "/client-error", [](ServerRequest&) -> asio::awaitable<ServerResponse> {
            throw ClientError("Not for you", 403, {{"X-Why", "test"}});
            co_return ServerResponse{};
        });
        router_.add("GET", "/value-error", [](ServerRequest&) -> asio::awaitable<ServerResponse> {
            // A server-side fault that happens to be a value error (a malformed reply from
            // elsewhere): not the client's fault.
            throw std::invalid_argument("Unexpected directory listing from the node");
            co_return ServerResponse{};
        });
        router_.add("GET", "/outgoing-call", [this](ServerRequest&) -> asio::awaitable<ServerResponse> {
            // An outgoing call to a port where nothing listens fails with a system_error.
            HttpClient elsewhere(io_.get_executor(), closed_port_);
            ClientRequest request{"GET", "/", {}, {}};
            auto reply = co_await elsewhere.request(std::move(request));
            co_return ServerResponse::text(200, reply.body);
        });
        router_.add("GET", "/bad-header", [](ServerRequest&) -> asio::awaitable<ServerResponse> {
            auto response = ServerResponse::text(200, "ok");
            response.headers.emplace_back("X-Echo", "a\r\nSet-Cookie: injected=1");
            co_return response;
        });
        router_.add("POST", "/echo", [](ServerRequest& request) -> asio::awaitable<ServerResponse> {
            co_return ServerResponse::text(200, co_await request.read_body(1 << 30));
        });
        router_.add(
            "POST", "/big",
            [](ServerRequest& request) -> asio::awaitable<ServerResponse> {
                std::size_t size = 0;
                std::function<void(std::string_view)> sink = [&](std::string_view chunk) { size += chunk.size(); };
                co_await request.read_body_chunks(sink);
                co_return ServerResponse::text(200, std::to_string(size));
            },
            std::uint64_t{1} << 20);
        router_.add("GET", "/forever", [this](ServerRequest&) -> asio::awaitable<ServerResponse> {
            asio::steady_timer never(io_, 1h);
            co_await never.async_wait(asio::use_awaitable);
            co_return ServerResponse::text(200, "late");
        });
        router_.add("GET", "/take", [this](ServerRequest&) -> asio::awaitable<ServerResponse> {
            co_return ServerResponse::take_over([this](TakenConnection connection) -> asio::awaitable<void> {
                ++taken_;
                // Whatever followed the head arrives in `buffered`, on the socket, or both.
                std::string extra = connection.buffered;
                while (extra.size() < 5) {
                    char c;
                    co_await asio::async_read(connection.socket, asio::buffer(&c, 1), asio::use_awaitable);
                    extra += c;
                }
                std::string reply = fmt::format("TAKEN {} {}:{}", connection.method, connection.target, extra);
                co_await asio::async_write(connection.socket, asio::buffer(reply), asio::use_awaitable);
                if (extra == "HOLD!") {
                    // Stays until the server is stopped.
                    co_await asio::async_read(connection.socket, asio::buffer(&extra[0], 1), asio::use_awaitable);
                }
            });
        });
        // A port on which nothing listens: bound once, then closed.
        auto probe = std::make_unique<HttpServer>(io_.get_executor(), router_.handler());
        closed_port_ = probe->listen(Endpoint::tcp("127.0.0.1", 0));
        run(io_, probe->stop());
    }

    ~HttpServerDefencesTest() override {
        if (server_) {
            run(io_, server_->stop());
        }
    }

    Endpoint start_server(ServerLimits limits = {}) {
        server_ = std::make_unique<HttpServer>(io_.get_executor(), router_.handler(), limits);
        return server_->listen(Endpoint::tcp("127.0.0.1", 0));
    }

    void run_until(const std::function<bool()>& done) { cedar::testing::until(io_, done, guard); }

    // Opens a raw connection to the server.
    Socket connect_raw(const Endpoint& where) {
        std::optional<Socket> socket;
        run(io_, [&]() -> asio::awaitable<void> { socket.emplace(co_await connect(io_.get_executor(), where)); }());
        return std::move(*socket);
    }

    // Writes `bytes` on the connection and reads everything until the server closes it.
    std::string send_and_read_to_end(Socket& socket, std::string bytes) {
        return run(io_, [&]() -> asio::awaitable<std::string> {
            if (!bytes.empty()) {
                co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
            }
            co_return co_await read_to_end(socket);
        }());
    }

    asio::awaitable<std::string> read_to_end(Socket& socket) {
        using namespace asio::experimental::awaitable_operators;
        std::string received;
        char chunk[4096];
        asio::steady_timer limit(io_, guard);
        while (true) {
            auto outcome = co_await (socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
                                     limit.async_wait(asio::use_awaitable));
            if (outcome.index() == 1) {
                throw std::runtime_error("the server did not close the connection; received: " + received);
            }
            auto [ec, n] = std::get<0>(outcome);
            received.append(chunk, n);
            if (ec) {
                co_return received;
            }
        }
    }

    asio::io_context io_;
    Router router_;
    std::unique_ptr<HttpServer> server_;
    Endpoint closed_port_;
    int taken_ = 0;
};

TEST_F(HttpServerDefencesTest, handler_failures_are_answered_and_the_connection_keeps_serving) {
    HttpClient client(io_.get_executor(), start_server());
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
        std::optional<std::string> header;
    };
    std::vector<Case> cases{
        {"/client-error", 403, "Not for you\n", "test"},
        {"/value-error", 500, "Internal server error\n", {}},
        {"/outgoing-call", 500, "Internal server error\n", {}},
        {"/bad-header", 500, "Internal server error\n", {}},
        {"/missing", 404, "Sorry, but I couldn't find the object you requested.\n", {}},
        {"/ok", 200, "ok", {}},
    };
    for (const auto& c : cases) {
        auto response = run(io_, client.request(ClientRequest{"GET", c.target, {}, {}}));
        EXPECT_EQ(response.status, c.status) << c.target;
        EXPECT_EQ(response.body, c.body) << c.target;
        EXPECT_EQ(find_header(response.headers, "X-Why"), c.header) << c.target;
        // The injected header never became a field of its own.
        EXPECT_FALSE(find_header(response.headers, "Set-Cookie")) << c.target;
    }
    EXPECT_EQ(client.connections_opened(), 1u);
}

TEST_F(HttpServerDefencesTest, bodies_over_the_limit_are_refused_with_413) {
    ServerLimits limits;
    limits.max_body_bytes = 1000;
    auto where = start_server(limits);
    HttpClient client(io_.get_executor(), where);
    struct Case {
        std::string target;
        std::size_t size;
        unsigned status;
    };
    std::vector<Case> cases{
        {"/echo", 1000, 200},
        {"/echo", 1001, 413},
        {"/echo", 3'000'000, 413},  // more than the server reads and throws away
        {"/big", 3000, 200},        // the route's own limit
        {"/big", (1 << 20) + 1, 413},
        {"/ok", 1000, 200},  // not read by the handler, drained under the limit
        {"/ok", 5000, 200},  // not read by the handler and over the limit: the connection closes
        {"/echo", 10, 200},
    };
    for (const auto& c : cases) {
        ClientRequest request{c.target == "/ok" ? "GET" : "POST", c.target, {}, std::string(c.size, 'x')};
        auto response = run(io_, client.request(std::move(request)));
        EXPECT_EQ(response.status, c.status) << c.target << " " << c.size;
    }

    // A chunked body has no length to check up front; it is refused once it passes the limit.
    auto socket = connect_raw(where);
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) {
        chunked += "1f4\r\n" + std::string(500, 'y') + "\r\n";
    }
    chunked += "0\r\n\r\n";
    EXPECT_TRUE(send_and_read_to_end(socket, chunked).starts_with("HTTP/1.1 413 ")) << chunked.size();
}

TEST_F(HttpServerDefencesTest, malformed_slow_and_oversized_heads_get_a_4xx_and_the_connection_closes) {
    ServerLimits limits;
    limits.header_timeout = 100ms;
    limits.max_header_bytes = 1024;
    auto where = start_server(limits);
    struct Case {
        std::string bytes;
        std::string answer_prefix;  // empty: closed without an answer
    };
    std::vector<Case> cases{
        {"GET /ok HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 "},  // the head never ends
        {"GET /ok HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
        {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /ok HTTP/1.1\r\nHost: x\r\nX-Split: a\rX-Injected: 1\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /ok HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400 "},
        {"GET http://elsewhere/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 "},
        {"", "HTTP/1.1 408 "},  // connected and said nothing
    };
    for (const auto& c : cases) {
        auto socket = connect_raw(where);
        auto received = send_and_read_to_end(socket, c.bytes);
        EXPECT_TRUE(received.starts_with(c.answer_prefix)) << c.bytes.substr(0, 40) << " -> " << received;
    }
    // The server is still serving.
    HttpClient client(io_.get_executor(), where);
    EXPECT_EQ(run(io_, client.request(ClientRequest{"GET", "/ok", {}, {}})).status, 200u);
}

TEST_F(HttpServerDefencesTest, idle_and_stalled_connections_are_closed_after_their_timeouts) {
    ServerLimits limits;
    limits.idle_timeout = 50ms;
    limits.body_timeout = 50ms;
    auto where = start_server(limits);

    // Kept alive after an answer, then idle.
    auto idle = connect_raw(where);
    auto received = send_and_read_to_end(idle, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 ")) << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\nok")) << received;

    // A body that stops arriving: the connection is closed without an answer.
    auto stalled = connect_raw(where);
    EXPECT_EQ(send_and_read_to_end(stalled, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"), "");
    run_until([&] { return server_->connection_count() == 0; });
    EXPECT_EQ(server_->connection_count(), 0u);
}

TEST_F(HttpServerDefencesTest, connections_over_the_limit_wait_until_one_ends) {
    ServerLimits limits;
    limits.max_connections = 2;
    limits.header_timeout = std::chrono::milliseconds::zero();
    auto where = start_server(limits);
    auto first = connect_raw(where);
    auto second = connect_raw(where);
    run_until([&] { return server_->connection_count() == 2; });
    ASSERT_EQ(server_->connection_count(), 2u);

    // The kernel completes a third connection, and takes its request, before the server
    // accepts it. Once the server has taken it from the listen queue, it holds it unread.
    auto third = connect_raw(where);
    const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    run(io_, asio::async_write(third, asio::buffer(request), asio::use_awaitable));
    run_until([&] { return listen_queue_length(where.port) == 0; });
    run_ready(io_);
    EXPECT_EQ(server_->connection_count(), 2u);
    EXPECT_EQ(third.available(), 0u) << "answered over the limit";

    first.close();
    auto received = run(io_, read_to_end(third));
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 ")) << received;
    EXPECT_LE(server_->connection_count(), 2u);
}

TEST_F(HttpServerDefencesTest, idle_untrusted_connections_make_way_for_a_trusted_request) {
    ServerLimits limits;
    limits.max_connections = 4;
    limits.max_untrusted_connections = 2;
    limits.header_timeout = std::chrono::milliseconds::zero();
    auto where = start_server(limits);
    // More silent connections than the server serves at once; with no head time limit they
    // would stay forever.
    std::vector<Socket> silent;
    for (int i = 0; i < 6; ++i) {
        silent.push_back(connect_raw(where));
    }

    // A request that does not vouch for its connection is answered, and the connection closed.
    auto refused = connect_raw(where);
    auto received = send_and_read_to_end(refused, "GET /vouched HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(received.starts_with("HTTP/1.1 401 ")) << received;

    // One that vouches gets in, and its connection goes on serving.
    HttpClient client(io_.get_executor(), where);
    ClientRequest vouched{"GET", "/vouched", {{"X-Key", "yes"}}, {}};
    auto first = start(io_, client.request(vouched));
    run_until([&] { return first.done(); });
    ASSERT_TRUE(first.done());
    EXPECT_EQ(first.result().get().status, 200u);
    EXPECT_EQ(run(io_, client.request(vouched)).status, 200u);
    EXPECT_EQ(client.connections_opened(), 1u);
    // The trusted connection and at most the two untrusted ones of the budget remain.
    run_until([&] { return server_->connection_count() <= 3; });
    EXPECT_LE(server_->connection_count(), 3u);
}

TEST_F(HttpServerDefencesTest, taken_connections_leave_room_for_requests_up_to_their_own_limit) {
    ServerLimits limits;
    limits.max_connections = 1;
    limits.max_taken_connections = 1;
    auto where = start_server(limits);
    auto holding = connect_raw(where);
    run(io_, [&]() -> asio::awaitable<void> {
        std::string request = "GET /take HTTP/1.1\r\nHost: x\r\n\r\nHOLD!";
        co_await asio::async_write(holding, asio::buffer(request), asio::use_awaitable);
        char reply[64];
        co_await holding.async_read_some(asio::buffer(reply), asio::use_awaitable);
    }());

    HttpClient client(io_.get_executor(), where);
    auto served = start(io_, client.request(ClientRequest{"GET", "/ok", {}, {}}));
    run_until([&] { return served.done(); });
    ASSERT_TRUE(served.done());
    EXPECT_EQ(served.result().get().status, 200u);
    EXPECT_EQ(run(io_, client.request(ClientRequest{"GET", "/take", {}, {}})).status, 503u);
    EXPECT_EQ(server_->connection_count(), 2u);
}

TEST_F(HttpServerDefencesTest, a_handler_takes_over_the_connection_and_stop_ends_it) {
    auto where = start_server();
    auto socket = connect_raw(where);
    auto received = send_and_read_to_end(socket, "GET /take?x=1 HTTP/1.1\r\nHost: x\r\n\r\nhello");
    // No HTTP answer of the server's own: only what the taker wrote.
    EXPECT_EQ(received, "TAKEN GET /take?x=1:hello");

    // A taken connection counts as open until the server stops, which cancels its taker.
    auto holding = connect_raw(where);
    run(io_, [&]() -> asio::awaitable<void> {
        std::string request = "GET /take HTTP/1.1\r\nHost: x\r\n\r\nHOLD!";
        co_await asio::async_write(holding, asio::buffer(request), asio::use_awaitable);
        char reply[64];
        co_await holding.async_read_some(asio::buffer(reply), asio::use_awaitable);
    }());
    EXPECT_EQ(taken_, 2);
    EXPECT_EQ(server_->connection_count(), 1u);
    run(io_, server_->stop());
    EXPECT_EQ(server_->connection_count(), 0u);
    server_.reset();
}

TEST_F(HttpServerDefencesTest, stop_cancels_running_handlers_and_waits_for_them) {
    auto where = start_server();
    HttpClient client(io_.get_executor(), where);
    auto waiting = start(io_, client.request(ClientRequest{"GET", "/forever", {}, {}}));
    run_until([&] { return server_->connection_count() == 1; });
    run(io_, server_->stop());
    EXPECT_EQ(server_->connection_count(), 0u);
    // The client sees its connection closed without an answer.
    EXPECT_THROW(run(io_, waiting.wait()), boost::system::system_error);
    server_.reset();
}

}  // namespace
}  // namespace cedar::net
