/*
 * One WebSocket connection, as client or server, is run by a few coroutines that share a single
 * State and never call each other. Opening connects or takes a socket, performs the handshake
 * under a deadline and then starts a reader, a writer and, if wanted, a pinger. send() and
 * receive() only touch the outbox and inbox; the coroutines move the messages and wake waiters
 * through notify(). Whatever finishes the connection goes through end(), which keeps the first
 * cause and closes the socket so that pending operations return. A WebSocket is opened once and
 * cannot be reused.
 */
#include "net/websocket.h"

#include "async/wakeup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace cedar::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Kind = WebSocketError::Kind;

namespace {

struct UrlParts {
    Endpoint endpoint;
    std::string host_header;
    std::string target;
};

UrlParts parse_url(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        throw WebSocketError(Kind::invalid_url, "not a URL", fmt::format("Invalid WebSocket URL '{}'", url));
    }
    if (parsed->scheme() != "ws") {
        throw WebSocketError(Kind::invalid_url, "only ws:// URLs are supported",
                             fmt::format("Unsupported WebSocket URL '{}': only ws:// URLs are supported", url));
    }
    std::string host = parsed->host_address();
    if (host.empty()) {
        throw WebSocketError(Kind::invalid_url, "no host", fmt::format("Invalid WebSocket URL '{}': no host", url));
    }
    std::uint16_t port = parsed->has_port() ? parsed->port_number() : 80;
    // The parser also reports 0 for a port that does not fit 16 bits, so 70000 is turned down here
    // as well as a literal 0.
    if (parsed->has_port() && port == 0) {
        throw WebSocketError(Kind::invalid_url, "bad port", fmt::format("Invalid WebSocket URL '{}': bad port", url));
    }
    std::string target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) {
        target += "?" + std::string(parsed->encoded_query());
    }
    return {Endpoint::tcp(host, port), std::string(parsed->encoded_host_and_port()), std::move(target)};
}

}  // namespace

// Everything the connection's coroutines touch. They hold it by shared pointer, so that even an
// owner that breaks the contract and destroys the WebSocket early leaves them nothing dangling.
struct WebSocket::State {
    // Moves only forward: idle, opening, open, ended. Any phase can go straight to ended, and
    // nothing leaves it.
    enum class Phase { idle, opening, open, ended };

    State(Executor ex, WebSocketOptions opts)
        : ex(ex), options(std::move(opts)), ws(ex), resolver(ex), changed(std::make_shared<async::Wakeup>(ex)) {}

    Executor ex;
    WebSocketOptions options;
    websocket::stream<Socket> ws;
    asio::ip::tcp::resolver resolver;
    std::string peer;  // for messages: "ws://host:port/path" or "the WebSocket client at host:port"

    Phase phase = Phase::idle;
    // Null in the ended phase means a clean close; receive() relies on this to choose between
    // throwing and returning nothing.
    std::exception_ptr failure;
    std::optional<WebSocketClose> peer_close;
    // Set once, by close(). From then on send() refuses new text, so the outbox can only shrink
    // and the writer is sure to reach the close frame unless the connection ends first.
    std::optional<WebSocketClose> close_wanted;

    std::deque<std::string> outbox;
    std::size_t outbox_bytes = 0;  // including the message being written
    bool ping_wanted = false;
    std::deque<std::string> inbox;
    std::size_t inbox_bytes = 0;
    bool heard = false;  // anything arrived since the last ping

    std::shared_ptr<async::Wakeup> changed;
    std::optional<async::Task<void>> keepalive;
    // Serves the handshake first and the closing later; start() clears the first use before
    // close() can set the second.
    std::optional<async::Task<void>> deadline;

    // `detail` is the bare cause and the message is the full sentence with the peer's name. For
    // dropped and closed connections the sentence leaves the detail out, so it can be read only
    // from the error's own detail.
    WebSocketError error(Kind kind, std::string detail) const {
        std::string message;
        switch (kind) {
            case Kind::invalid_url: message = detail; break;
            case Kind::unreachable: message = fmt::format("Cannot reach {}: {}", peer, detail); break;
            case Kind::refused: message = fmt::format("No WebSocket handshake with {}: {}", peer, detail); break;
            case Kind::timed_out: message = fmt::format("No answer from {}: {}", peer, detail); break;
            case Kind::dropped: message = fmt::format("The connection to {} was dropped", peer); break;
            case Kind::lost: message = fmt::format("Lost the connection to {}: {}", peer, detail); break;
            case Kind::too_big: message = fmt::format("Too big a message from {}: {}", peer, detail); break;
            case Kind::overflow: message = fmt::format("The connection to {} was dropped: {}", peer, detail); break;
            case Kind::closed: message = fmt::format("The connection to {} is closed", peer); break;
        }
        return WebSocketError(kind, std::move(detail), std::move(message));
    }

    // Every change that a waiting coroutine may care about goes through here.
    void notify() { std::exchange(changed, std::make_shared<async::Wakeup>(ex))->wake(); }

    // The local copy keeps this wakeup alive after notify() has swapped in a fresh one. A return
    // means only that something changed, so callers test their condition again in a loop. They
    // must not suspend between that test and this call, or a change in between would go unnoticed.
    asio::awaitable<void> wait_for_change() {
        auto wakeup = changed;
        co_await wakeup->wait();
    }

    // Ends the connection: cleanly when `error` is null (a close handshake finished), with
    // `error` otherwise. The first end wins; the socket is closed so that every pending
    // operation returns.
    void end(std::exception_ptr error) {
        if (phase == Phase::ended) {
            return;
        }
        // Set before the socket closes, so every operation that returns because of the closing
        // finds the phase ended and the cause stored.
        phase = Phase::ended;
        failure = std::move(error);
        // During name lookup no socket operation is pending yet, so closing the socket alone would
        // not stop an opening that is still resolving.
        resolver.cancel();
        boost::system::error_code ignored;
        ws.next_layer().shutdown(asio::socket_base::shutdown_both, ignored);
        ws.next_layer().close(ignored);
        // The caller may be one of these tasks itself, as keep_alive() and expire() both end the
        // connection; each finishes right after this call returns.
        for (auto* task : {&keepalive, &deadline}) {
            if (*task) {
                (*task)->cancel();
            }
        }
        notify();
    }

    void end(const WebSocketError& error) { end(std::make_exception_ptr(error)); }

    // The outcome of an opening step that failed: the failure that ended the connection
    // first (a deadline or abort() closes the socket under the step), else this one.
    [[noreturn]] void fail_opening(const WebSocketError& error) {
        // Changes nothing when the connection has already ended. If the deadline closes the socket
        // during a connect, the step reports an aborted operation, yet the caller gets the stored
        // timed_out error.
        end(error);
        std::rethrow_exception(failure);
    }

    // Beast's own timeouts and pings are switched off because the deadline tasks and keep_alive()
    // do that work with the clock from the options. Must run before the handshake.
    void configure() {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = websocket::stream_base::none();
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        ws.read_message_max(options.max_message_size);
        // Called during reads for pings, pongs and close frames, which never show up as messages.
        // Without it an answered ping would not count as a sign of life. Noting the close frame
        // here lets read_frames() recognise a clean end even if the read then fails with some
        // other error.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            heard = true;
            if (kind == websocket::frame_type::close) {
                record_peer_close();
            }
        });
    }

    void record_peer_close() {
        const auto& reason = ws.reason();
        peer_close = WebSocketClose{static_cast<std::uint16_t>(reason.code),
                                    std::string(reason.reason.data(), reason.reason.size())};
    }

    WebSocketError io_error(const boost::system::error_code& ec) const {
        if (ec == websocket::error::message_too_big) {
            return error(Kind::too_big, fmt::format("the limit is {} bytes", options.max_message_size));
        }
        return error(Kind::lost, ec.message());
    }

    asio::awaitable<void> open_stream(const Endpoint& endpoint);
    void start(async::TaskGroup& tasks, const std::shared_ptr<State>& self);
    static asio::awaitable<void> read_frames(std::shared_ptr<State> self);
    static asio::awaitable<void> write_frames(std::shared_ptr<State> self);
    static asio::awaitable<void> keep_alive(std::shared_ptr<State> self);
    static asio::awaitable<void> expire(std::shared_ptr<State> self, double seconds, std::string what);
};

// Connects the stream's own socket, so that abort() and deadlines can close it mid-way.
asio::awaitable<void> WebSocket::State::open_stream(const Endpoint& endpoint) {
    auto& socket = ws.next_layer();
    if (endpoint.kind == Endpoint::Kind::unix_socket) {
        auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(endpoint.path),
                                                  asio::as_tuple(asio::use_awaitable));
        // The connect may succeed just as a deadline or abort() ends the connection. `ec` is then
        // empty, but its text is not used, because fail_opening() throws the failure stored
        // earlier.
        if (ec || phase == Phase::ended) {
            fail_opening(error(Kind::unreachable, ec.message()));
        }
        co_return;
    }
    auto [resolve_ec, results] = co_await resolver.async_resolve(
        endpoint.host, std::to_string(endpoint.port), asio::ip::resolver_base::numeric_service,
        asio::as_tuple(asio::use_awaitable));
    if (resolve_ec || phase == Phase::ended) {
        fail_opening(error(Kind::unreachable, resolve_ec.message()));
    }
    // Reported only if the lookup succeeds with no addresses; otherwise the error of the last
    // address tried takes its place.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& entry : results) {
        auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        if (phase == Phase::ended) {
            fail_opening(error(Kind::unreachable, ec.message()));
        }
        if (!ec) {
            boost::system::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            co_return;
        }
        last = ec;
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    fail_opening(error(Kind::unreachable, last.message()));
}

void WebSocket::State::start(async::TaskGroup& tasks, const std::shared_ptr<State>& self) {
    // The handshake is done. Left running, its deadline would end a healthy connection once the
    // time had passed.
    if (deadline) {
        deadline->cancel();
        deadline.reset();
    }
    phase = Phase::open;
    heard = false;
    // Exactly one reader and one writer: the stream allows one pending read beside one pending
    // write, but not two of the same kind.
    tasks.spawn(read_frames(self));
    tasks.spawn(write_frames(self));
    if (options.ping_interval > 0) {
        keepalive = tasks.spawn(keep_alive(self));
    }
}

asio::awaitable<void> WebSocket::State::read_frames(std::shared_ptr<State> self) {
    beast::flat_buffer buffer;
    while (self->phase != Phase::ended) {
        buffer.clear();
        // Completes with a whole message, however many frames it came in. A read stays pending
        // even when nobody calls receive(), since pongs and the peer's close are noticed only
        // while reading. That is why the inbox needs a limit of its own.
        auto [ec, size] = co_await self->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec == websocket::error::closed || (ec && self->peer_close)) {
            // The peer's close frame arrived: a clean end, even when tearing the connection
            // down afterwards failed because the peer was quicker.
            self->record_peer_close();
            self->end(nullptr);
            co_return;
        }
        if (ec == asio::error::operation_aborted && self->close_wanted && self->phase != Phase::ended) {
            // Our close handshake took over reading; the writer ends the connection.
            co_return;
        }
        if (ec) {
            self->end(self->io_error(ec));
            co_return;
        }
        self->heard = true;
        // With a limit of 1000 and 900 bytes waiting, a message of 100 still fits and one of 101
        // ends the connection. What was queued before can still be received.
        if (self->inbox_bytes + size > self->options.max_queued_bytes) {
            self->end(self->error(Kind::overflow, fmt::format("more than {} received bytes were not taken",
                                                              self->options.max_queued_bytes)));
            co_return;
        }
        self->inbox_bytes += size;
        self->inbox.push_back(beast::buffers_to_string(buffer.data()));
        self->notify();
    }
}

// The one writer: messages in the order queued, pings between them, and the close frame once
// everything queued before it went out.
asio::awaitable<void> WebSocket::State::write_frames(std::shared_ptr<State> self) {
    auto& s = *self;
    while (s.phase != Phase::ended) {
        boost::system::error_code ec;
        if (!s.outbox.empty()) {
            // Moved into the coroutine because the write needs the bytes to stay put until it
            // completes, while send() may add to the queue meanwhile.
            auto message = std::move(s.outbox.front());
            s.outbox.pop_front();
            s.ws.text(true);
            std::tie(ec, std::ignore) = co_await s.ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
            // Counted off only now, so a message stuck in a slow write still weighs against the
            // limit in send().
            s.outbox_bytes -= message.size();
        } else if (s.ping_wanted) {
            s.ping_wanted = false;
            std::tie(ec) = co_await s.ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
        } else if (s.close_wanted) {
            websocket::close_reason reason;
            reason.code = s.close_wanted->code;
            reason.reason = s.close_wanted->reason.substr(0, reason.reason.max_size());
            // Sends the close frame and waits for the peer's, so success means both sides have
            // closed and the stream holds the peer's reason. If the reader saw that frame first,
            // it has already ended the connection and the end() below changes nothing.
            std::tie(ec) = co_await s.ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
            if (!ec) {
                s.record_peer_close();
                s.end(nullptr);
            } else {
                s.end(s.io_error(ec));
            }
            co_return;
        } else {
            co_await s.wait_for_change();
            continue;
        }
        if (ec) {
            // The loop's own condition then stops the writer; messages still in the outbox are not
            // sent.
            s.end(s.io_error(ec));
        }
    }
}

// With an interval of 20, a ping is asked for at 20 and `heard` is cleared; if nothing has arrived
// by 40, the connection ends as timed out. Any message or control frame counts, not just a pong.
// `pinged` spares the first round, when the peer has not been asked for anything yet.
asio::awaitable<void> WebSocket::State::keep_alive(std::shared_ptr<State> self) {
    bool pinged = false;
    for (;;) {
        co_await self->options.clock->sleep(self->options.ping_interval);
        if (self->phase == Phase::ended) {
            co_return;
        }
        if (pinged && !self->heard) {
            self->end(self->error(Kind::timed_out, "it stopped answering pings"));
            co_return;
        }
        self->heard = false;
        pinged = true;
        self->ping_wanted = true;
        self->notify();
    }
}

// The one timer body for both handshakes and the close. It takes everything by value, as it
// outlives the call that spawned it. Should it fire after the connection ended, end() ignores it.
asio::awaitable<void> WebSocket::State::expire(std::shared_ptr<State> self, double seconds, std::string what) {
    co_await self->options.clock->sleep(seconds);
    self->end(self->error(Kind::timed_out, std::move(what)));
}

// Lets Beast judge a bodyless request built from the headers. They carry no protocol version, so
// 1.1 is filled in, the least an upgrade needs. Fields are inserted rather than set so that
// repeated ones are all kept.
bool is_websocket_upgrade(const Headers& headers) {
    http::request<http::empty_body> request;
    for (const auto& [name, value] : headers) {
        request.insert(name, value);
    }
    request.version(11);
    // Beast also asks for the GET method, which the caller checks: set it so that the answer
    // depends on the headers alone.
    request.method(http::verb::get);
    return websocket::is_upgrade(request);
}

// The failure callback copies `state_`, so that member must be initialised, and hence declared,
// before `tasks_`.
WebSocket::WebSocket(Executor ex, WebSocketOptions options)
    : state_(std::make_shared<State>(ex, std::move(options))),
      // A coroutine of the connection that fails is a fault of ours; it ends the connection so
      // that the owner learns about it instead of waiting forever.
      tasks_(ex, [state = state_](std::exception_ptr error) { state->end(std::move(error)); }) {}

// Coroutines still running own the state through their shared pointers; ending it closes the
// socket, which makes their pending operations return.
WebSocket::~WebSocket() {
    if (!tasks_.empty()) {
        state_->end(state_->error(Kind::dropped, "destroyed while open"));
    }
}

asio::awaitable<void> WebSocket::connect(std::string url, Headers headers) {
    state_->peer = url;
    // Throws before the phase changes or anything is spawned, so a bad URL leaves the WebSocket
    // idle.
    auto parts = parse_url(url);
    headers.emplace_back("Host", parts.host_header);
    co_await connect(parts.endpoint, std::move(parts.target), std::move(headers));
}

asio::awaitable<void> WebSocket::connect(Endpoint endpoint, std::string target, Headers headers) {
    auto s = state_;
    // abort() on an idle WebSocket ends it before it was opened; the caller then gets that failure
    // rather than a complaint about opening twice.
    if (s->phase == State::Phase::ended && s->failure) {
        std::rethrow_exception(s->failure);
    }
    if (s->phase != State::Phase::idle) {
        throw std::logic_error("a WebSocket is opened once");
    }
    if (s->peer.empty()) {
        s->peer = endpoint.kind == Endpoint::Kind::tcp ? fmt::format("ws://{}{}", endpoint.describe(), target)
                                                       : fmt::format("{} {}", endpoint.describe(), target);
    }
    s->phase = State::Phase::opening;
    // One time limit spans name lookup, every address tried and the handshake together.
    s->deadline = tasks_.spawn(State::expire(s, s->options.handshake_timeout, "no handshake in time"));
    co_await s->open_stream(endpoint);

    // Looked up before the headers are moved into the decorator. The handshake call writes Host
    // itself, so the decorator leaves it out. The agent name is set first, which lets a User-Agent
    // among the caller's headers replace it.
    auto host = find_header(headers, "Host");
    if (!host) {
        host = endpoint.kind == Endpoint::Kind::tcp ? endpoint.describe() : "localhost";
    }
    s->configure();
    s->ws.set_option(websocket::stream_base::decorator(
        [headers = std::move(headers), agent = s->options.agent_name](websocket::request_type& request) {
            if (!agent.empty()) {
                request.set(http::field::user_agent, agent);
            }
            for (const auto& [name, value] : headers) {
                if (!beast::iequals(name, "Host")) {
                    request.set(name, value);
                }
            }
        }));
    websocket::response_type response;
    auto [ec] = co_await s->ws.async_handshake(response, *host, target, asio::as_tuple(asio::use_awaitable));
    if (s->phase == State::Phase::ended) {
        std::rethrow_exception(s->failure);
    }
    if (ec) {
        // The server answered with ordinary HTTP instead of switching protocols. The error is
        // built again with the status added, so that a caller can tell a 401 from a 404 without
        // parsing text.
        if (ec == websocket::error::upgrade_declined) {
            auto status = response.result_int();
            auto error = s->error(Kind::refused, fmt::format("{} {}", status, reason_phrase(status)));
            s->end(error);
            throw WebSocketError(error.kind(), error.detail(), error.what(), status);
        }
        // The phase is not ended here, so neither the deadline nor abort() stopped the handshake:
        // an abort now comes from cancelling the calling coroutine and is reported as dropped, not
        // as the server's refusal.
        s->fail_opening(ec == asio::error::operation_aborted ? s->error(Kind::dropped, "cancelled")
                                                             : s->error(Kind::refused, ec.message()));
    }
    s->start(tasks_, s);
}

asio::awaitable<void> WebSocket::accept(Socket socket, WebSocketUpgrade upgrade) {
    auto s = state_;
    if (s->phase == State::Phase::ended && s->failure) {
        std::rethrow_exception(s->failure);
    }
    if (s->phase != State::Phase::idle) {
        throw std::logic_error("a WebSocket is opened once");
    }
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    // The socket type is not tied to TCP, so the raw address is copied into a TCP endpoint to read
    // host and port. Other families, such as Unix sockets, have neither and get the general name.
    if (!ec && (remote.protocol().family() == AF_INET || remote.protocol().family() == AF_INET6)) {
        asio::ip::tcp::endpoint address;
        address.resize(remote.size());
        std::memcpy(address.data(), remote.data(), remote.size());
        s->peer = fmt::format("the WebSocket client at {}", Endpoint::tcp(address.address().to_string(), address.port()).describe());
    } else {
        s->peer = "the WebSocket client";
    }
    s->ws.next_layer() = std::move(socket);
    s->phase = State::Phase::opening;
    s->deadline = tasks_.spawn(State::expire(s, s->options.handshake_timeout, "no handshake in time"));

    // The request goes to the stream as the bytes it came as, followed by whatever the client
    // sent after it, so that frames that arrived early are not lost.
    std::string raw = fmt::format("{} {} HTTP/1.1\r\n", upgrade.method, upgrade.target);
    for (const auto& [name, value] : upgrade.headers) {
        raw += fmt::format("{}: {}\r\n", name, value);
    }
    raw += "\r\n";
    raw += upgrade.buffered;
    s->configure();
    if (!s->options.agent_name.empty()) {
        s->ws.set_option(websocket::stream_base::decorator(
            [agent = s->options.agent_name](websocket::response_type& response) {
                response.set(http::field::server, agent);
            }));
    }
    auto [accept_ec] = co_await s->ws.async_accept(asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
    if (s->phase == State::Phase::ended) {
        std::rethrow_exception(s->failure);
    }
    if (accept_ec) {
        s->fail_opening(s->error(Kind::refused, accept_ec.message()));
    }
    s->start(tasks_, s);
}

// Only queues: it returns before anything is written, and a later write failure shows up in
// receive() and failure(). Throws unless the connection is open and close() has not been called.
void WebSocket::send(std::string text) {
    auto& s = *state_;
    if (s.phase != State::Phase::open || s.close_wanted) {
        throw s.error(Kind::closed, "closed");
    }
    // Going over the limit ends the whole connection, not just this message. With a limit of 1000
    // and 900 bytes unsent, 100 more fit and 101 do not.
    if (s.outbox_bytes + text.size() > s.options.max_queued_bytes) {
        auto error = s.error(Kind::overflow, fmt::format("more than {} bytes waited to be sent", s.options.max_queued_bytes));
        s.end(error);
        throw error;
    }
    s.outbox_bytes += text.size();
    s.outbox.push_back(std::move(text));
    s.notify();
}

asio::awaitable<std::optional<std::string>> WebSocket::receive() {
    auto s = state_;
    for (;;) {
        // Checked before the phase, so messages that arrived before the end are handed out first;
        // only then does the caller get the failure, or nothing after a clean close.
        if (!s->inbox.empty()) {
            auto message = std::move(s->inbox.front());
            s->inbox.pop_front();
            s->inbox_bytes -= message.size();
            co_return message;
        }
        if (s->phase == State::Phase::ended) {
            if (s->failure) {
                std::rethrow_exception(s->failure);
            }
            co_return std::nullopt;
        }
        if (s->phase == State::Phase::idle) {
            throw std::logic_error("receive on a WebSocket that was never opened");
        }
        co_await s->wait_for_change();
    }
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
    auto s = state_;
    if (s->phase == State::Phase::open && !s->close_wanted) {
        s->close_wanted = WebSocketClose{code, std::move(reason)};
        // Covers sending what is still queued as well as the peer's answer, so a peer that has
        // stopped reading cannot hold up the close beyond this limit.
        s->deadline = tasks_.spawn(State::expire(s, s->options.close_timeout, "no close handshake in time"));
        s->notify();
    } else if (s->phase == State::Phase::opening) {
        abort();
    }
    // Returns once the connection's coroutines have finished. A second close() only waits here,
    // and its code and reason are ignored.
    co_await tasks_.join();
}

// Sends no close frame and drops what is queued; on a connection that has already ended it changes
// nothing.
void WebSocket::abort() { state_->end(state_->error(Kind::dropped, "dropped")); }

asio::awaitable<void> WebSocket::stop() {
    abort();
    co_await tasks_.stop();
}

asio::awaitable<void> WebSocket::wait_closed() { co_await tasks_.join(); }

// Turns false as soon as close() is called, though queued messages may still be going out; it
// matches the condition under which send() accepts text.
bool WebSocket::is_open() const { return state_->phase == State::Phase::open && !state_->close_wanted; }

std::optional<WebSocketClose> WebSocket::peer_close() const { return state_->peer_close; }

// Null both while the connection lives and after a clean close, so null alone does not show that
// it has ended.
std::exception_ptr WebSocket::failure() const { return state_->failure; }

std::size_t WebSocket::queued_bytes() const { return state_->outbox_bytes; }

}  // namespace cedar::net
