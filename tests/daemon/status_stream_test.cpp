// The /v1/status route on a real HTTP server with a real status service: WebSocket clients
// (ours, and a raw one that stops reading) get the full state and then live events; a client
// that speaks, falls behind, leaves, or outlives the listener is handled without touching the
// others.
#include "daemon/api/status_stream.h"

#include "async/clock.h"
#include "net/http_client.h"
#include "net/router.h"
#include "net/websocket.h"
#include "support/loop.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cedar::daemon {
namespace {

using cedar::testing::run;
using nlohmann::json;

// The kinds of the events of one message.
std::vector<std::string> kinds(const std::string& message) {
    std::vector<std::string> result;
    auto parsed = json::parse(message);
    for (const auto& event : parsed.at("events")) {
        result.push_back(event.at("kind").get<std::string>());
    }
    return result;
}

// A client that completes the handshake and then never reads again.
class StalledClient {
public:
    explicit StalledClient(asio::io_context& io) : socket_(io) {}

    // The head of the server's handshake answer.
    asio::awaitable<std::string> open(const net::Endpoint& endpoint) {
        co_await socket_.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address(endpoint.host), endpoint.port),
                                       asio::use_awaitable);
        socket_.set_option(asio::socket_base::receive_buffer_size(4096));
        std::string request =
            "GET /v1/status HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        co_await asio::async_write(socket_, asio::buffer(request), asio::use_awaitable);
        std::string head;
        auto size = co_await asio::async_read_until(socket_, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
        co_return head.substr(0, size);
    }

private:
    asio::ip::tcp::socket socket_;
};

class StatusStreamTest : public ::testing::Test {
protected:
    static constexpr std::size_t cap = 1 << 20;

    StatusStreamTest() {
        router_.add("GET", "/v1/status", [this](net::ServerRequest& request) { return stream_.handle(request); });
        endpoint_ = server_.listen(net::Endpoint::tcp("127.0.0.1", 0));
    }

    void TearDown() override {
        run(io_, server_.stop());
    }

    // A status client, open on the route.
    std::unique_ptr<net::WebSocket> connect() {
        net::WebSocketOptions options;
        options.max_message_size = cap;
        auto ws = std::make_unique<net::WebSocket>(io_.get_executor(), options);
        run(io_, open(*ws));
        return ws;
    }
    asio::awaitable<void> open(net::WebSocket& ws) {
        std::string target = "/v1/status";
        co_await ws.connect(endpoint_, std::move(target));
    }

    // Runs the loop until `done`; the bound only guards against a hang.
    void until(const std::function<bool()>& done) { cedar::testing::until(io_, done); }

    bool holds_errors() const {
        for (const auto& event : service_.full_state()) {
            if (event.at("kind") == "error-occurred") return true;
        }
        return false;
    }

    asio::io_context io_;
    async::ManualClock clock_{io_, 1'700'000'000.25};
    status::EventsWebSocketStatusService service_{clock_};
    StatusStream stream_{service_, StatusStreamOptions{cap}};
    net::Router router_;
    net::HttpServer server_{io_.get_executor(), router_.handler()};
    net::Endpoint endpoint_;
};

TEST_F(StatusStreamTest, clients_get_the_full_state_then_live_events_and_one_that_speaks_is_closed_alone) {
    service_.scan_status("a", status::ScannerStatus{1'700'000'000'500'000'000});
    auto listener = connect();
    auto speaker = connect();

    auto first = run(io_, listener->receive());
    ASSERT_TRUE(first);
    EXPECT_EQ(json::parse(*first).at("events"), json::parse(service_.full_state().dump()));
    EXPECT_EQ(kinds(*first), (std::vector<std::string>{"folder-added", "scan-completed", "grove-connection-changed"}));
    EXPECT_EQ(kinds(*run(io_, speaker->receive())), kinds(*first));
    EXPECT_EQ(service_.client_count(), 2u);

    // Live events travel one per message.
    service_.upload_queued("a", "x");
    auto live = run(io_, listener->receive());
    EXPECT_EQ(json::parse(*live).at("events").size(), 1u);
    EXPECT_EQ(kinds(*live), std::vector<std::string>{"upload-queued"});
    EXPECT_EQ(kinds(*run(io_, speaker->receive())), std::vector<std::string>{"upload-queued"});

    // Anything a client says ends its stream with 4000; the other keeps going, and no error
    // is made of the closing.
    speaker->send("hello");
    EXPECT_EQ(run(io_, speaker->receive()), std::nullopt);
    EXPECT_EQ(speaker->peer_close(), (net::WebSocketClose{4000, "Unexpected incoming message"}));
    until([&] { return service_.client_count() == 1; });
    service_.folder_added("b");
    EXPECT_EQ(kinds(*run(io_, listener->receive())), std::vector<std::string>{"folder-added"});

    // A client that closes its end leaves the status service quietly too.
    run(io_, listener->close());
    until([&] { return service_.client_count() == 0; });
    EXPECT_FALSE(holds_errors());
    run(io_, speaker->stop());
}

TEST_F(StatusStreamTest, a_request_that_is_not_an_upgrade_gets_426_and_the_route_goes_on_serving) {
    net::HttpClient http(io_.get_executor(), endpoint_);
    auto answer = run(io_, http.request({"GET", "/v1/status", {}, {}}));
    EXPECT_EQ(answer.status, 426u);
    EXPECT_EQ(net::find_header(answer.headers, "Upgrade"), "websocket");
    EXPECT_TRUE(json::parse(answer.body).at("reason").is_string());

    auto ws = connect();
    EXPECT_TRUE(run(io_, ws->receive()));
    run(io_, ws->close());
}

TEST_F(StatusStreamTest, a_client_that_stops_reading_is_dropped_at_the_cap_while_the_others_get_everything) {
    StalledClient stalled(io_);
    auto head = run(io_, stalled.open(endpoint_));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    EXPECT_NE(head.find("Server: cedar-folder\r\n"), std::string::npos) << head;
    auto reader = connect();
    run(io_, reader->receive());
    ASSERT_EQ(service_.client_count(), 2u);

    // Each event is taken by the reader before the next is raised, so only the stalled
    // client's queue can grow. Far more than any socket buffers is sent before giving up.
    std::vector<std::string> failures;
    int sent = 0;
    for (; sent < 400 && service_.client_count() == 2; ++sent) {
        const std::string summary(200 * 1024, static_cast<char>('a' + sent % 26));
        service_.error_occurred(std::string("f"), summary);
        bool delivered = false;
        while (!delivered) {
            auto message = run(io_, reader->receive());
            ASSERT_TRUE(message);
            auto parsed = json::parse(*message);
            for (const auto& event : parsed.at("events")) {
                auto text = event.at("summary").get<std::string>();
                if (text == summary) {
                    delivered = true;
                } else {
                    failures.push_back(text);
                }
            }
        }
    }
    EXPECT_EQ(service_.client_count(), 1u) << "the stalled client was never dropped";
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures.front().starts_with("Failed to send status: ")) << failures.front();
    EXPECT_NE(failures.front().find("bytes waited to be sent"), std::string::npos) << failures.front();

    service_.folder_added("g");
    EXPECT_EQ(kinds(*run(io_, reader->receive())), std::vector<std::string>{"folder-added"});
    run(io_, reader->close());
}

TEST_F(StatusStreamTest, stopping_the_server_closes_every_stream_cleanly_with_going_away) {
    auto ws = connect();
    run(io_, ws->receive());
    auto stopping = cedar::testing::start(io_, server_.stop());
    EXPECT_EQ(run(io_, ws->receive()), std::nullopt);
    EXPECT_EQ(ws->peer_close()->code, net::close_going_away);
    run(io_, stopping.wait());
    EXPECT_EQ(service_.client_count(), 0u);
    EXPECT_FALSE(holds_errors());
    run(io_, ws->close());
}

}  // namespace
}  // namespace cedar::daemon
