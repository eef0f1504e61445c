#include "wormhole/websocket.h"

#include "wormhole/error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

namespace cedar::wormhole {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Limit for one incoming message: 1 << 20 is 1048576 bytes, and a longer one makes read() fail.
constexpr std::size_t max_message_size = 1 << 20;

struct Target {
    std::string host;
    std::string port;
    std::string path;
};

Target parse_url(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        throw WormholeError(fmt::format("Invalid mailbox server URL '{}'", url));
    }
    if (parsed->scheme() != "ws") {
        throw WormholeError(fmt::format("Unsupported mailbox server URL '{}': only ws:// URLs are supported", url));
    }
    Target target{parsed->host_address(), parsed->has_port() ? std::string(parsed->port()) : "80",
                  parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path())};
    if (target.host.empty()) {
        throw WormholeError(fmt::format("Invalid mailbox server URL '{}': no host", url));
    }
    if (parsed->has_query()) {
        target.path += "?" + std::string(parsed->encoded_query());
    }
    return target;
}

// The cast is needed because a duration counted in double does not convert implicitly to the
// clock's integer ticks; 0.5 becomes half a second.
auto seconds(double s) { return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s)); }

}  // namespace

struct WebSocketClient::Impl {
    explicit Impl(async::Executor ex) : resolver(ex), ws(ex), deadline(ex) {}

    tcp::resolver resolver;
    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer deadline;
    beast::flat_buffer buffer;
    std::string url;
    bool connecting = false;
    bool timed_out = false;
    bool aborted = false;

    // Cancelling the resolver covers a connect() still looking up the host, closing the socket
    // covers the later steps. The flag is never cleared, so a later connect() on this client is
    // refused.
    void abort() {
        aborted = true;
        resolver.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    // The deadline sets both flags, since it goes through abort(), so timed_out must be tested
    // first or a timeout would be reported as a drop. With either flag set, `ec` is not looked at
    // and may even be success.
    [[noreturn]] void fail(const char* what, const beast::error_code& ec) const {
        if (timed_out) {
            throw WormholeError(fmt::format("Cannot reach the mailbox server at {}: no answer in time", url));
        }
        if (aborted) {
            throw WormholeError(fmt::format("The connection to the mailbox server at {} was dropped", url));
        }
        throw WormholeError(fmt::format("{} the mailbox server at {}: {}", what, url, ec.message()));
    }
};

WebSocketClient::WebSocketClient(async::Executor ex) : impl_(std::make_shared<Impl>(std::move(ex))) {}

WebSocketClient::~WebSocketClient() {
    // A deadline that already fired may still have its handler queued; it holds a weak pointer.
    impl_->deadline.cancel();
}

asio::awaitable<void> WebSocketClient::connect(const std::string& url, double timeout) {
    auto impl = impl_;
    impl->url = url;
    auto target = parse_url(url);
    if (impl->aborted) {
        throw WormholeError(fmt::format("The connection to the mailbox server at {} was dropped", url));
    }

    // One deadline for resolving, connecting and the opening handshake: when it passes, the
    // connection is dropped and whichever step is running fails.
    impl->connecting = true;
    impl->deadline.expires_after(seconds(timeout));
    // The weak pointer keeps the timer from prolonging the life of Impl. Cancelling cannot recall
    // a handler already queued without an error, so the connecting flag stops a late one from
    // dropping an established connection.
    impl->deadline.async_wait([weak = std::weak_ptr<Impl>(impl)](beast::error_code ec) {
        auto impl = weak.lock();
        if (!ec && impl && impl->connecting) {
            impl->timed_out = true;
            impl->abort();
        }
    });
    // Disarms the deadline on every way out of connect(), whether it returns or throws.
    struct StopDeadline {
        Impl& impl;
        ~StopDeadline() {
            impl.connecting = false;
            impl.deadline.cancel();
        }
    } stop_deadline{*impl};

    auto [resolve_ec, endpoints] =
        co_await impl->resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
    // An abort can land after the step succeeded but before this coroutine resumes, so the flag is
    // checked along with the error code here and after the next two steps.
    if (resolve_ec || impl->aborted) {
        impl->fail("Cannot resolve", resolve_ec);
    }
    auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(impl->ws).async_connect(
        endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_ec || impl->aborted) {
        impl->fail("Cannot reach", connect_ec);
    }
    beast::get_lowest_layer(impl->ws).socket().set_option(tcp::no_delay(true));

    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = seconds(timeout);
    // With no idle timeout, a server that stays silent for long is not taken for a dead one.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    impl->ws.set_option(timeouts);
    impl->ws.read_message_max(max_message_size);
    impl->ws.text(true);
    auto [handshake_ec] = co_await impl->ws.async_handshake(target.host + ":" + target.port, target.path,
                                                            asio::as_tuple(asio::use_awaitable));
    if (handshake_ec || impl->aborted) {
        impl->fail("No WebSocket handshake with", handshake_ec);
    }
}

asio::awaitable<std::optional<std::string>> WebSocketClient::read() {
    auto impl = impl_;
    // async_read appends to the buffer, so the previous message has to go first.
    impl->buffer.clear();
    auto [ec, size] = co_await impl->ws.async_read(impl->buffer, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed) {
        co_return std::nullopt;
    }
    if (ec) {
        impl->fail("Lost the connection to", ec);
    }
    co_return beast::buffers_to_string(impl->buffer.data());
}

// `text` is taken by value because the write refers to its bytes until it completes, and the
// coroutine frame keeps them alive that long.
asio::awaitable<void> WebSocketClient::write(std::string text) {
    auto impl = impl_;
    auto [ec, size] = co_await impl->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) {
        impl->fail("Lost the connection to", ec);
    }
}

asio::awaitable<void> WebSocketClient::close() {
    auto impl = impl_;
    auto [ec] = co_await impl->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    // An operation cut off by abort() ends with operation_aborted; the connection is gone then,
    // which is all that close() wanted.
    if (ec && ec != asio::error::operation_aborted) {
        impl->fail("Cannot close the connection to", ec);
    }
}

void WebSocketClient::abort() { impl_->abort(); }

}  // namespace cedar::wormhole
