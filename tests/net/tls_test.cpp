// The HTTP server and client through TLS, on 127.0.0.1: a client that pins the server's
// certificate is served (several requests and large bodies on one kept-alive connection), one
// that pins another certificate is refused before anything is sent, a client speaking plain
// HTTP to the TLS port gets no answer, and connections that stall in their handshake are
// dropped without keeping others out.
#include "config/temp_dir.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/router.h"
#include "net/tls.h"
#include "support/files.h"
#include "support/loop.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cedar::net {
namespace {

using namespace std::chrono_literals;
using testing::run;

constexpr auto give_up_after = 10s;

class TlsTest : public ::testing::Test {
protected:
    TlsTest() {
        auto identity = make_self_signed_identity("test node");
        testing::write_file(dir_ / "tls.crt", identity.certificate_pem);
        testing::write_file(dir_ / "tls.key", identity.key_pem);
        pin_ = certificate_pin_of_pem(identity.certificate_pem);
        router_.add("GET", "/ok", [this](ServerRequest&) -> asio::awaitable<ServerResponse> {
            ++served_;
            co_return ServerResponse::text(200, "ok");
        });
        router_.add(
            "POST", "/size",
            [this](ServerRequest& request) -> asio::awaitable<ServerResponse> {
                ++served_;
                std::size_t size = 0;
                std::function<void(std::string_view)> sink = [&](std::string_view chunk) { size += chunk.size(); };
                co_await request.read_body_chunks(sink);
                co_return ServerResponse::text(200, std::to_string(size));
            },
            std::uint64_t{1} << 30);
        router_.add("GET", "/file", [this](ServerRequest&) -> asio::awaitable<ServerResponse> {
            ++served_;
            ServerResponse response;
            response.file = FileBody{dir_ / "big"};
            co_return response;
        });
        router_.add("GET", "/vouched", [this](ServerRequest& request) -> asio::awaitable<ServerResponse> {
            ++served_;
            request.trust_connection();
            co_return ServerResponse::text(200, "welcome");
        });
    }

    ~TlsTest() override {
        if (server_) {
            run(io_, server_->stop());
        }
    }

    Endpoint start_server(ServerLimits limits = {}) {
        auto tls = std::make_shared<TlsServerContext>(dir_ / "tls.crt", dir_ / "tls.key");
        server_ = std::make_unique<HttpServer>(io_.get_executor(), router_.handler(), limits, tls);
        return server_->listen(Endpoint::tcp("127.0.0.1", 0));
    }

    HttpClient pinned_client(const Endpoint& where, const std::string& pin) {
        return HttpClient(io_.get_executor(), where, {}, {}, std::make_shared<TlsClientContext>(pin));
    }

    Socket connect_raw(const Endpoint& where) {
        std::optional<Socket> socket;
        run(io_, [&]() -> asio::awaitable<void> { socket.emplace(co_await connect(io_.get_executor(), where)); }());
        return std::move(*socket);
    }

    // Everything the server sends on `socket` until it closes the connection.
    asio::awaitable<std::string> read_to_end(Socket& socket) {
        using namespace asio::experimental::awaitable_operators;
        std::string received;
        char chunk[4096];
        asio::steady_timer limit(io_, give_up_after);
        while (true) {
            auto outcome = co_await (socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
                                     limit.async_wait(asio::use_awaitable));
            if (outcome.index() == 1) {
                throw std::runtime_error("the server did not close the connection");
            }
            auto [ec, n] = std::get<0>(outcome);
            received.append(chunk, n);
            if (ec) {
                co_return received;
            }
        }
    }

    testing::TempDir dir_;
    std::string pin_;
    asio::io_context io_;
    Router router_;
    std::unique_ptr<HttpServer> server_;
    int served_ = 0;
};

TEST_F(TlsTest, a_pinned_client_is_served_large_bodies_both_ways_on_one_connection) {
    const std::string big(5 * 1024 * 1024 + 123, 'x');
    testing::write_file(dir_ / "big", big);
    auto client = pinned_client(start_server(), pin_);

    auto ok = run(io_, client.request({"GET", "/ok", {}, {}}));
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, "ok");
    ClientRequest upload{"POST", "/size", {}, FileBody{dir_ / "big"}};
    auto uploaded = run(io_, client.request(std::move(upload)));
    EXPECT_EQ(uploaded.body, std::to_string(big.size()));
    // A body from memory goes out with the head in one write of two buffers.
    auto posted = run(io_, client.request({"POST", "/size", {}, std::string(300 * 1024, 'y')}));
    EXPECT_EQ(posted.body, std::to_string(300 * 1024));
    ClientRequest download{"GET", "/file", {}, {}};
    download.response_limit = big.size();
    auto downloaded = run(io_, client.request(std::move(download)));
    EXPECT_EQ(downloaded.body.size(), big.size());
    EXPECT_EQ(downloaded.body, big);
    // The requests after the first came on the kept-alive connection, through its idle wait.
    EXPECT_EQ(client.connections_opened(), 1u);
}

TEST_F(TlsTest, a_client_pinning_another_certificate_is_refused_before_it_sends_anything) {
    auto endpoint = start_server();
    auto other_pin = certificate_pin_of_pem(make_self_signed_identity("someone else").certificate_pem);
    auto client = pinned_client(endpoint, other_pin);
    try {
        run(io_, client.request({"GET", "/ok", {}, {}}));
        FAIL() << "a request went through to a certificate that is not the pinned one";
    } catch (const CertificateMismatch& error) {
        EXPECT_STREQ(error.what(), "the node's certificate does not match the pinned fingerprint");
    }
    EXPECT_EQ(served_, 0);
    // The server goes on serving the right client.
    auto right = pinned_client(endpoint, pin_);
    EXPECT_EQ(run(io_, right.request({"GET", "/ok", {}, {}})).status, 200u);
}

TEST_F(TlsTest, plain_http_to_the_tls_port_is_served_nothing) {
    auto endpoint = start_server();
    auto socket = connect_raw(endpoint);
    auto received = run(io_, [&]() -> asio::awaitable<std::string> {
        std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
        co_return co_await read_to_end(socket);
    }());
    EXPECT_EQ(received.find("HTTP/"), std::string::npos) << received;
    EXPECT_EQ(received.find("ok"), std::string::npos);
    EXPECT_EQ(served_, 0);
}

TEST_F(TlsTest, stalled_handshakes_are_dropped_and_never_keep_a_client_out) {
    ServerLimits limits;
    limits.tls_handshake_timeout = 300ms;
    limits.max_connections = 3;
    limits.max_untrusted_connections = 2;
    auto endpoint = start_server(limits);
    // More stalled connections than the server serves at once: one says nothing at all, the
    // others begin a handshake record and stop.
    std::vector<Socket> stalled;
    for (int i = 0; i < 5; ++i) {
        stalled.push_back(connect_raw(endpoint));
        if (i > 0) {
            run(io_, asio::async_write(stalled.back(), asio::buffer(std::string("\x16\x03\x01\x00", 4)),
                                       asio::use_awaitable));
        }
    }
    auto client = pinned_client(endpoint, pin_);
    auto answer = run(io_, client.request({"GET", "/vouched", {}, {}}));
    EXPECT_EQ(answer.status, 200u);
    // Every stalled connection ends: closed to make room, or when its handshake time ran out.
    for (auto& socket : stalled) {
        EXPECT_NO_THROW(run(io_, read_to_end(socket)));
    }
    EXPECT_EQ(run(io_, client.request({"GET", "/vouched", {}, {}})).body, "welcome");
    EXPECT_EQ(client.connections_opened(), 1u);
}

}  // namespace
}  // namespace cedar::net
