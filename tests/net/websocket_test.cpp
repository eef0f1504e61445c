// The WebSocket client and server against each other over TCP and a UNIX socket, the server
// against Debian's autobahn/twisted client, and against a peer written frame by frame for what
// well-behaved clients never do: stay silent, stop reading. Servers take connections from a
// small acceptor here that reads the upgrade request the way an HTTP server would.
#include "async/clock.h"
#include "net/websocket.h"
#include "support/loop.h"
#include "support/paths.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of this variable to the program. PythonPeer hands it to
// posix_spawn, so the child runs with the test's own environment.
extern char** environ;

namespace cedar::net {

// GoogleTest finds this function by argument-dependent lookup, so it stands in the namespace of
// WebSocketClose and outside the anonymous one. A failed comparison then prints something like
// 4000 "done" instead of raw bytes.
void PrintTo(const WebSocketClose& close, std::ostream* out) { *out << close.code << " \"" << close.reason << "\""; }

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using Kind = WebSocketError::Kind;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

// Runs the loop until `work` finishes; a test that would hang fails instead.
template <class T>
T run_bounded(asio::io_context& io, asio::awaitable<T> work, std::chrono::steady_clock::duration limit = 30s) {
    auto task = testing::tasks(io).spawn(std::move(work));
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A loop that ran out of work in an earlier call stays stopped, and run_one_for would then
    // return at once without running anything.
    io.restart();
    while (!task.done() && std::chrono::steady_clock::now() < deadline) {
        // Short slices let the loop look at the deadline again even while no handler becomes
        // ready.
        io.run_one_for(50ms);
    }
    // The coroutine may refer to locals of the calling test, so it is cancelled and given up to a
    // second to unwind before the exception leaves this function and those locals go away.
    if (!task.done()) {
        task.cancel();
        io.restart();
        io.run_for(1s);
        throw std::runtime_error("did not finish in time");
    }
    // Returns the value or rethrows what the work threw, so a test can wrap run_bounded in
    // EXPECT_THROW and see the original exception.
    return task.result().get();
}

// Turns a stored exception into text for assertion messages. It accepts null, so it can be
// streamed whether or not there was a failure.
std::string describe(const std::exception_ptr& error) {
    if (!error) {
        return "no failure";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Catches WebSocketError alone: an exception of another type passes through and fails the test
// instead of being mistaken for some kind. A null pointer is a misuse and throws as well.
Kind failure_kind(const std::exception_ptr& error) {
    if (!error) {
        throw std::logic_error("no failure");
    }
    try {
        std::rethrow_exception(error);
    } catch (const WebSocketError& e) {
        return e.kind();
    }
}

// Gives back the exception a finished task ended with, or null if it succeeded. Check done()
// first, since the thread that asks is also the one that runs the loop and nothing else would
// complete the task.
template <class T>
std::exception_ptr failure_of(const async::Task<T>& task) {
    try {
        task.result().get();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

struct Accepted {
    // Tests move the Socket out of this pointer into WebSocket::accept, which leaves a moved-from
    // object behind; refuse() uses it in place.
    std::shared_ptr<Socket> socket;
    WebSocketUpgrade upgrade;
};

// Listens like an HTTP server and reads one upgrade request per accepted connection.
class TestAcceptor {
public:
    // The generic acceptor serves both address families, so the two branches differ just in the
    // address they build. For TCP the port of `where` is ignored and the system picks a free one.
    TestAcceptor(asio::io_context& io, Endpoint where) : acceptor_(io), endpoint_(std::move(where)) {
        asio::generic::stream_protocol::endpoint address;
        if (endpoint_.kind == Endpoint::Kind::unix_socket) {
            // bind fails if the path already exists, for instance because an earlier run ended
            // without its destructor.
            std::filesystem::remove(endpoint_.path);
            address = asio::local::stream_protocol::endpoint(endpoint_.path);
        } else {
            address = asio::ip::tcp::endpoint(asio::ip::make_address(endpoint_.host), 0);
        }
        acceptor_.open(address.protocol());
        acceptor_.bind(address);
        acceptor_.listen();
        // Reads back the port the system chose, so that endpoint() and url() name a place one can
        // connect to. The generic endpoint has no port accessor, hence the copy of its raw address
        // into a TCP endpoint.
        if (endpoint_.kind == Endpoint::Kind::tcp) {
            asio::ip::tcp::endpoint local;
            std::memcpy(local.data(), acceptor_.local_endpoint().data(), acceptor_.local_endpoint().size());
            endpoint_.port = local.port();
        }
    }
    // Closing a UNIX socket leaves its file on disk, so it is removed by hand.
    ~TestAcceptor() {
        if (endpoint_.kind == Endpoint::Kind::unix_socket) {
            std::filesystem::remove(endpoint_.path);
        }
    }

    const Endpoint& endpoint() const { return endpoint_; }
    // The target brings its own leading slash, as in "/v1/status". The tests use this with TCP
    // acceptors; for the UNIX socket they pass endpoint() to connect instead.
    std::string url(const std::string& target) const { return fmt::format("ws://{}{}", endpoint_.describe(), target); }

    // Takes one connection and reads its request up to the blank line, without answering. The
    // caller decides what follows: WebSocket::accept completes the upgrade, refuse() turns it
    // down, and doing neither leaves the client waiting.
    asio::awaitable<Accepted> accept() {
        auto socket = std::make_shared<Socket>(co_await asio::this_coro::executor);
        co_await acceptor_.async_accept(*socket, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        co_await http::async_read_header(*socket, buffer, parser, asio::use_awaitable);
        const auto& request = parser.get();
        // The header read can pull in bytes beyond the blank line. They are gone from the socket
        // by then, so they travel along in the last member of the upgrade; dropping them would
        // lose the start of the WebSocket stream.
        Accepted accepted{socket, {std::string(request.method_string()), std::string(request.target()), {},
                                   beast::buffers_to_string(buffer.data())}};
        // The parser hands out views into its own storage, which ends with this coroutine, so
        // names and values are copied. Repeated headers stay separate entries.
        for (const auto& field : request) {
            accepted.upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        co_return accepted;
    }

    // Answers the request read by accept() the way an HTTP server refuses it.
    static asio::awaitable<void> refuse(Socket& socket, unsigned status) {
        // Content-Length: 0 tells the client that no body follows. The string is a local of the
        // coroutine, so it outlives the asynchronous write that refers to it.
        auto answer = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\n\r\n", status, reason_phrase(status));
        co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
    }

private:
    Acceptor acceptor_;
    Endpoint endpoint_;
};

// A client written frame by frame, for peers that misbehave: it answers pings only when told
// to, and reads only when asked.
class RawPeer {
public:
    explicit RawPeer(asio::io_context& io) : socket_(io) {}

    // A small receive buffer makes a peer that does not read back up quickly.
    asio::awaitable<void> open(const Endpoint& endpoint, int receive_buffer = 0) {
        co_await socket_.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address(endpoint.host), endpoint.port),
                                       asio::use_awaitable);
        // Zero keeps the system's default size. The option is set before the request goes out, so
        // it is in force before the server can send a frame.
        if (receive_buffer > 0) {
            socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        }
        // A fixed key is enough, because the accept value in the server's answer is not checked
        // below, just the status line.
        std::string request =
            "GET /v1/status HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        co_await asio::async_write(socket_, asio::buffer(request), asio::use_awaitable);
        // async_read_until may read past the delimiter; `size` counts up to and including the
        // blank line. Erasing that many bytes keeps frames that arrived together with the answer
        // in input_ for read_frame().
        auto size = co_await asio::async_read_until(socket_, asio::dynamic_buffer(input_), "\r\n\r\n", asio::use_awaitable);
        if (!input_.starts_with("HTTP/1.1 101")) {
            throw std::runtime_error("no upgrade: " + input_);
        }
        input_.erase(0, size);
    }

    // The next frame from the server (servers do not mask): its opcode and payload.
    asio::awaitable<std::pair<int, std::string>> read_frame() {
        // Two bytes hold the opcode and the short length. For "hello" as a text frame they are
        // 0x81 0x05: opcode 1, length 5, and a header of 2 bytes. The FIN bit is masked away, so a
        // fragment would come back as a frame of its own.
        co_await fill(2);
        int opcode = input_[0] & 0x0f;
        std::size_t length = input_[1] & 0x7f;
        std::size_t header = 2;
        // Length 126 announces a 2-byte length and 127 an 8-byte one, both with the high byte
        // first. The bytes 0x7e 0x01 0x00 thus give a header of 4 and a length of 1 << 8 | 0 =
        // 256.
        if (length >= 126) {
            header = length == 126 ? 4 : 10;
            co_await fill(header);
            length = 0;
            for (std::size_t i = 2; i < header; ++i) {
                // Without the cast a byte from 0x80 up could be sign-extended, as char may be
                // signed, and would set all the higher bits of the length.
                length = length << 8 | static_cast<unsigned char>(input_[i]);
            }
        }
        co_await fill(header + length);
        std::string payload = input_.substr(header, length);
        // Drops exactly one frame, so input_ begins at a frame boundary again and may already hold
        // the next one.
        input_.erase(0, header + length);
        co_return std::pair{opcode, payload};
    }

    // A short frame as clients send it: masked (with a zero key, which leaves the payload as is).
    asio::awaitable<void> write_frame(int opcode, const std::string& payload) {
        // The length shares its byte with the mask bit, so the payload may have at most 125 bytes;
        // 126 and 127 would announce a longer header. A pong with 4 bytes of payload starts with
        // 0x8a 0x84, then come the four key bytes.
        std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
        frame += payload;
        co_await asio::async_write(socket_, asio::buffer(frame), asio::use_awaitable);
    }

private:
    asio::awaitable<void> fill(std::size_t size) {
        // Makes sure at least `size` bytes are buffered. The test comes first because the
        // subtraction is unsigned and would wrap around when more is there already. The read may
        // deliver more than asked for, and the surplus serves later calls.
        if (input_.size() < size) {
            co_await asio::async_read(socket_, asio::dynamic_buffer(input_), asio::transfer_at_least(size - input_.size()),
                                      asio::use_awaitable);
        }
    }

    asio::ip::tcp::socket socket_;
    // Bytes received but not consumed yet, shared by open(), fill() and read_frame().
    std::string input_;
};

constexpr int ping_opcode = 0x9;
constexpr int pong_opcode = 0xa;

// Clients, servers and raw peers of a test share this one loop on one thread, so nothing moves
// while the test body itself runs; run_bounded, testing::run_ready and the manual clock drive it.
class WebSocketTest : public ::testing::Test {
protected:
    Executor ex() { return io_.get_executor(); }

    std::string unix_path() const {
        // The process id keeps test processes that run side by side from taking each other's
        // socket file.
        return (std::filesystem::temp_directory_path() / fmt::format("cedar-ws-test-{}.sock", ::getpid())).string();
    }

    // Opens `peer` on a connection that `server` accepts.
    asio::awaitable<void> open_raw(TestAcceptor& acceptor, WebSocket& server, RawPeer& peer, int receive_buffer = 0) {
        auto serve = [&]() -> asio::awaitable<void> {
            auto accepted = co_await acceptor.accept();
            co_await server.accept(std::move(*accepted.socket), accepted.upgrade);
        };
        // Both ends have to run at once: peer.open() waits for the 101 answer, which
        // server.accept() writes. Awaiting one before starting the other would hang.
        auto serving = testing::tasks(io_).spawn(serve());
        co_await peer.open(acceptor.endpoint(), receive_buffer);
        // The peer can see the answer before server.accept() has returned. Waiting here means that
        // the server side is done too, and that `serve` and its captured references are no longer
        // in use.
        co_await serving.wait();
    }

    // As a member it outlives the sockets, acceptors and tasks that are locals of a test body.
    asio::io_context io_;
};

TEST_F(WebSocketTest, client_and_server_exchange_messages_and_the_client_learns_the_servers_close_code) {
    for (auto where : {Endpoint::tcp("127.0.0.1", 0), Endpoint::unix_socket(unix_path())}) {
        SCOPED_TRACE(where.describe());
        TestAcceptor acceptor(io_, where);
        WebSocketOptions server_options;
        server_options.agent_name = "cedar-folder";
        WebSocket server(ex(), server_options);
        WebSocket client(ex());
        // Results are gathered here and checked after the run, because GoogleTest's ASSERT macros
        // contain a plain return statement, which a coroutine may not have.
        struct Outcome {
            std::optional<std::string> authorization, heard_by_server, first, second, after_close;
            std::optional<WebSocketClose> seen_by_client;
            bool client_open_after = true;
            std::optional<Kind> send_after_close;
        };
        // The closure called on the spot is a temporary that lives until the end of the full
        // expression, so its captures stay valid for the whole of run_bounded.
        auto outcome = run_bounded(io_, [&]() -> asio::awaitable<Outcome> {
            Outcome o;
            // Named, so that the closure lives in this frame as long as its coroutine runs.
            auto serve = [&]() -> asio::awaitable<void> {
                auto accepted = co_await acceptor.accept();
                o.authorization = find_header(accepted.upgrade.headers, "Authorization");
                co_await server.accept(std::move(*accepted.socket), accepted.upgrade);
                // Both messages are sent before the server reads anything; the client must get
                // them as two separate messages in this order.
                server.send("full state");
                server.send("one event");
                o.heard_by_server = co_await server.receive();
                co_await server.close(4000, "Unexpected incoming message");
            };
            auto serving = testing::tasks(io_).spawn(serve());
            Headers headers{{"Authorization", "Bearer secret"}};
            co_await client.connect(acceptor.endpoint(), "/v1/status", headers);
            o.first = co_await client.receive();
            o.second = co_await client.receive();
            client.send("hello");
            // An empty result means that the peer closed the connection. After that peer_close()
            // holds the code and reason the server gave.
            o.after_close = co_await client.receive();
            o.seen_by_client = client.peer_close();
            o.client_open_after = client.is_open();
            try {
                client.send("too late");
            } catch (const WebSocketError& e) {
                o.send_after_close = e.kind();
            }
            // Closing a connection that the peer has already closed has to finish without an
            // exception.
            co_await client.close();
            co_await serving.wait();
            co_return o;
        }());
        EXPECT_EQ(outcome.authorization, std::string("Bearer secret"));
        EXPECT_EQ(outcome.first, std::string("full state"));
        EXPECT_EQ(outcome.second, std::string("one event"));
        EXPECT_EQ(outcome.heard_by_server, std::string("hello"));
        EXPECT_EQ(outcome.after_close, std::nullopt);
        EXPECT_EQ(outcome.seen_by_client, (WebSocketClose{4000, "Unexpected incoming message"}));
        EXPECT_FALSE(outcome.client_open_after);
        EXPECT_EQ(outcome.send_after_close, Kind::closed);
        // A close handshake is a regular end, whatever its code: neither side records a failure
        // for 4000.
        EXPECT_FALSE(client.failure()) << describe(client.failure());
        EXPECT_FALSE(server.failure()) << describe(server.failure());
    }
}

TEST_F(WebSocketTest, connecting_fails_with_the_reason) {
    TestAcceptor acceptor(io_, Endpoint::tcp("127.0.0.1", 0));
    // Binds a free port and releases it when the lambda returns, which yields a port number nobody
    // listens on.
    std::uint16_t closed_port = [&] {
        TestAcceptor gone(io_, Endpoint::tcp("127.0.0.1", 0));
        return gone.endpoint().port;
    }();
    struct Case {
        std::string name;
        std::string url;
        bool refuse_with_401;
        Kind kind;
        unsigned http_status;
    };
    std::vector<Case> cases{
        {"refused with 401", acceptor.url("/v1/status"), true, Kind::refused, 401},
        {"nobody listening", fmt::format("ws://127.0.0.1:{}/", closed_port), false, Kind::unreachable, 0},
        {"not a ws URL", acceptor.url("/").replace(0, 2, "http"), false, Kind::invalid_url, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocket client(ex());
        auto [kind, status] = run_bounded(io_, [&]() -> asio::awaitable<std::pair<Kind, unsigned>> {
            auto refuse = [&]() -> asio::awaitable<void> {
                auto accepted = co_await acceptor.accept();
                co_await TestAcceptor::refuse(*accepted.socket, 401);
            };
            // The acceptor is started just for the case that reaches it; in the other two no
            // connection arrives and waiting for it would not end.
            std::optional<async::Task<void>> refusing;
            if (c.refuse_with_401) {
                refusing = testing::tasks(io_).spawn(refuse());
            }
            // No case expects this pair, so a connect that succeeds fails the checks below.
            std::pair<Kind, unsigned> result{Kind::closed, 0};
            try {
                Headers headers{{"Authorization", "Bearer wrong"}};
                co_await client.connect(c.url, headers);
            } catch (const WebSocketError& e) {
                result = {e.kind(), e.http_status()};
            }
            if (refusing) {
                co_await refusing->wait();
            }
            co_await client.stop();
            co_return result;
        }());
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(status, c.http_status);
    }
}

TEST_F(WebSocketTest, a_server_that_never_answers_the_handshake_times_out) {
    async::ManualClock clock(io_);
    TestAcceptor acceptor(io_, Endpoint::tcp("127.0.0.1", 0));
    WebSocketOptions options;
    options.clock = &clock;
    options.handshake_timeout = 5;
    WebSocket client(ex(), options);
    // Accepts the connection and reads the request but writes no answer. The finished task still
    // holds the socket, so the client meets silence, not a closed connection.
    auto accepting = testing::tasks(io_).spawn(acceptor.accept());
    auto connecting = testing::tasks(io_).spawn(client.connect(acceptor.url("/")));
    // Once the request has been read, the client is known to be in the middle of its handshake,
    // and moving the clock tests that wait.
    run_bounded(io_, accepting.wait());
    // 4.9 stays below the timeout of 5 and the next 0.1 reaches it. No loop run stands between
    // advance() and the checks, so the test counts on advance() to let the woken coroutines run.
    clock.advance(4.9);
    EXPECT_FALSE(connecting.done());
    clock.advance(0.1);
    ASSERT_TRUE(connecting.done());
    EXPECT_EQ(failure_kind(failure_of(connecting)), Kind::timed_out);
    run_bounded(io_, client.stop());
}

TEST_F(WebSocketTest, server_drops_a_peer_that_stops_answering_pings_and_keeps_one_that_answers) {
    async::ManualClock clock(io_);
    TestAcceptor acceptor(io_, Endpoint::tcp("127.0.0.1", 0));
    WebSocketOptions options;
    options.clock = &clock;
    options.ping_interval = 10;
    WebSocket to_answering(ex(), options);
    WebSocket to_silent(ex(), options);
    RawPeer answering(io_);
    RawPeer silent(io_);
    run_bounded(io_, open_raw(acceptor, to_answering, answering));
    run_bounded(io_, open_raw(acceptor, to_silent, silent));

    // Each round is one ping interval. At 10 both peers are pinged, at 20 the silent one still
    // owes its answer and is dropped, and at 30 it must still be closed while the other stays
    // open.
    for (int round = 0; round < 3; ++round) {
        clock.advance(10);
        auto [opcode, payload] = run_bounded(io_, answering.read_frame());
        ASSERT_EQ(opcode, ping_opcode);
        // A pong has to carry the payload of the ping it answers, so it is echoed unchanged.
        run_bounded(io_, answering.write_frame(pong_opcode, payload));
        // Lets the server take in the pong before the clock moves again; otherwise the next
        // interval could count this peer as silent too.
        testing::run_ready(io_);
        EXPECT_TRUE(to_answering.is_open());
        // The silent peer got the same pings; it is dropped at the second one it left unanswered.
        EXPECT_EQ(to_silent.is_open(), round == 0) << "round " << round;
    }
    ASSERT_TRUE(to_silent.failure());
    EXPECT_EQ(failure_kind(to_silent.failure()), Kind::timed_out);
    // Lets both connections wind down while the sockets, options and clock they use still exist.
    run_bounded(io_, to_silent.wait_closed());
    run_bounded(io_, to_answering.stop());
}

TEST_F(WebSocketTest, a_peer_that_does_not_read_is_dropped_once_its_queue_passes_the_cap) {
    TestAcceptor acceptor(io_, Endpoint::tcp("127.0.0.1", 0));
    WebSocketOptions options;
    options.max_queued_bytes = 256 * 1024;
    WebSocket server(ex(), options);
    RawPeer reader_that_never_reads(io_);
    run_bounded(io_, open_raw(acceptor, server, reader_that_never_reads, 4096));

    // Four messages of 64 KiB add up to exactly the cap of 256 KiB, so at least the fifth is
    // needed to pass it.
    const std::string message(64 * 1024, 'x');
    std::optional<WebSocketError> overflow;
    int sent = 0;
    // The failing attempt is counted too, so `sent` is 5 if nothing drains at all. The bound of
    // 2000 messages, 125 MiB, ends the test if the queue does not fill.
    for (; sent < 2000 && !overflow; ++sent) {
        try {
            server.send(message);
        } catch (const WebSocketError& e) {
            overflow = e;
        }
        // Gives the server a chance to write. The kernel's buffers take the first messages, and
        // the queue grows once they are full.
        testing::run_ready(io_);
    }
    ASSERT_TRUE(overflow) << "the queue never filled";
    EXPECT_EQ(overflow->kind(), Kind::overflow);
    EXPECT_GT(sent, 4);  // the messages that fit went out or waited
    EXPECT_FALSE(server.is_open());
    EXPECT_EQ(failure_kind(server.failure()), Kind::overflow);
    // The owner learns it on the receiving side too, and the connection's coroutines end.
    EXPECT_THROW(run_bounded(io_, server.receive()), WebSocketError);
    run_bounded(io_, server.wait_closed());
}

TEST_F(WebSocketTest, a_message_over_the_size_cap_closes_the_connection_with_1009) {
    TestAcceptor acceptor(io_, Endpoint::tcp("127.0.0.1", 0));
    WebSocketOptions options;
    options.max_message_size = 1000;
    WebSocket server(ex(), options);
    WebSocket client(ex());
    auto [heard, seen_by_client, client_end] = run_bounded(
        io_, [&]() -> asio::awaitable<std::tuple<std::optional<std::string>, std::optional<WebSocketClose>,
                                                std::optional<std::string>>> {
            auto serve = [&]() -> asio::awaitable<void> {
                auto accepted = co_await acceptor.accept();
                co_await server.accept(std::move(*accepted.socket), accepted.upgrade);
            };
            auto serving = testing::tasks(io_).spawn(serve());
            co_await client.connect(acceptor.url("/"));
            co_await serving.wait();
            // One message of exactly the cap and one a byte above it: the limit is inclusive, and
            // the oversized message must not cost the server the good one before it.
            client.send(std::string(1000, 'a'));
            client.send(std::string(1001, 'b'));
            auto heard = co_await server.receive();
            // The client sees an orderly close with a code, while the server, which detected the
            // problem, records it as a failure of kind too_big.
            auto client_end = co_await client.receive();
            co_return std::tuple{heard, client.peer_close(), client_end};
        }());
    EXPECT_EQ(heard, std::string(1000, 'a'));
    EXPECT_EQ(client_end, std::nullopt);
    ASSERT_TRUE(seen_by_client);
    EXPECT_EQ(seen_by_client->code, close_too_big);
    EXPECT_EQ(failure_kind(server.failure()), Kind::too_big);
    run_bounded(io_, server.wait_closed());
    run_bounded(io_, client.close());
}

// ---------------------------------------------------------------------------------------------
// Against Debian's autobahn/twisted client

class PythonPeer {
public:
    // Starts the script with its output going to a temporary file. Unlike a pipe, a file cannot
    // fill up and block the child while this thread is busy running the loop.
    explicit PythonPeer(const std::vector<std::string>& arguments) {
        std::string pattern = (std::filesystem::temp_directory_path() / "cedar-ws-peer-XXXXXX").string();
        // mkstemp writes the chosen name over the XXXXXX, so it needs the writable buffer. The
        // descriptor is closed again because the child opens the file by its path.
        int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        ::close(fd);
        output_ = pattern;
        std::vector<std::string> args{CEDAR_PYTHON, (testing::source_dir() / "tests" / "net" / "websocket_peer.py").string()};
        args.insert(args.end(), arguments.begin(), arguments.end());
        // These pointers refer to the strings in `args`, so that vector must be complete before
        // the loop and stay alive until posix_spawn returns. The list has to end with a null
        // pointer.
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        // The child carries these out in order: descriptor 1 must be the file before it is
        // duplicated to 2. Error text therefore lands in the same output and shows up when parsing
        // it fails.
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_APPEND, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // posix_spawn returns the error number itself and does no PATH search, so argv[0] has to
        // be a usable path. The actions are destroyed before the status is checked, which covers
        // both outcomes.
        int status = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (status != 0) {
            throw std::runtime_error("cannot start the Python peer");
        }
    }
    ~PythonPeer() {
        // The check matters: kill with -1 would signal every process the user may signal. A
        // positive pid means the child has not been reaped yet.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // With an error_code the removal cannot throw, which a destructor must not do.
        std::error_code ignored;
        std::filesystem::remove(output_, ignored);
    }

    // Waits for the peer to exit and returns what it printed.
    std::string wait_for_output(std::chrono::seconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                // The child has been reaped and its pid may be reused, so the destructor must not
                // signal it.
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::ifstream in(output_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    // Positive while there is a child to reap, -1 before the start and after the exit.
    pid_t pid_ = -1;
    std::filesystem::path output_;
};

TEST_F(WebSocketTest, autobahn_client_gets_our_messages_and_learns_why_we_close) {
    using nlohmann::json;
    struct Case {
        std::string mode;
        json close;  // as the Python client reports it
        std::optional<std::string> heard_by_server;
        std::optional<WebSocketClose> seen_by_server;
    };
    std::vector<Case> cases{
        // Anything the client says is unexpected: we close with 4000; it answers with 1000.
        {"reply", {{"code", 4000}, {"reason", "Unexpected incoming message"}, {"clean", true}}, "anything at all",
         WebSocketClose{1000, ""}},
        // The client closes: the server's receive ends and it learns the client's code; the
        // client hears the server's answer, which carries the code and no reason.
        {"close", {{"code", 1000}, {"reason", nullptr}, {"clean", true}}, std::nullopt, WebSocketClose{1000, "done"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TestAcceptor acceptor(io_, Endpoint::tcp("127.0.0.1", 0));
        // The acceptor is already listening, so the connection waits in its backlog even if the
        // script gets there before accept() runs.
        PythonPeer peer({acceptor.url("/v1/status"), "s3cret", "2", c.mode});
        WebSocketOptions options;
        options.agent_name = "cedar-folder";
        WebSocket server(ex(), options);
        auto [authorization, heard] = run_bounded(
            io_, [&]() -> asio::awaitable<std::pair<std::optional<std::string>, std::optional<std::string>>> {
                auto accepted = co_await acceptor.accept();
                auto authorization = find_header(accepted.upgrade.headers, "Authorization");
                co_await server.accept(std::move(*accepted.socket), accepted.upgrade);
                server.send(R"({"events": [{"kind": "grove-connection-changed"}]})");
                server.send(R"({"events": [{"kind": "folder-added", "folder": "f"}]})");
                auto heard = co_await server.receive();
                // In "reply" mode a message arrives and this side starts the close; in "close"
                // mode receive() comes back empty and the server just waits until the connection
                // has ended.
                if (heard) {
                    co_await server.close(4000, "Unexpected incoming message");
                } else {
                    co_await server.wait_closed();
                }
                co_return std::pair{authorization, heard};
            }(), 60s);
        auto output = peer.wait_for_output();
        json seen;
        // Output that is not JSON, such as a Python traceback, ends the test here and is printed
        // in full.
        ASSERT_NO_THROW(seen = json::parse(output)) << output;
        EXPECT_EQ(authorization, std::string("Bearer s3cret"));
        EXPECT_EQ(heard, c.heard_by_server);
        EXPECT_EQ(server.peer_close(), c.seen_by_server);
        EXPECT_FALSE(server.failure()) << describe(server.failure());
        EXPECT_EQ(seen["server"], "cedar-folder");
        // Two plain strings in braces make a JSON array, whereas the braces of name and value
        // pairs in `cases` make an object.
        EXPECT_EQ(seen["messages"], (json{R"({"events": [{"kind": "grove-connection-changed"}]})",
                                          R"({"events": [{"kind": "folder-added", "folder": "f"}]})"}));
        for (const auto& key : {"code", "reason", "clean"}) {
            EXPECT_EQ(seen[key], c.close[key]) << key << " in " << output;
        }
    }
}

}  // namespace
}  // namespace cedar::net
