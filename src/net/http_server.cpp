#include "net/http_server.h"

#include "async/semaphore.h"
#include "async/task_group.h"
#include "fs/files.h"
#include "log/log.h"
#include "net/connection_admission.h"
#include "net/file_send.h"
#include "net/stream.h"
#include "net/timeout.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/none.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <exception>
#include <utility>

namespace cedar::net {

namespace http = boost::beast::http;

// ---------------------------------------------------------------------------------------------
// ServerRequest

ServerRequest::ServerRequest(std::string method, std::string target, Headers headers, BodyReader* body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), body_(body) {
    auto parsed = boost::urls::parse_origin_form(target_);
    if (!parsed) {
        throw ClientError("Malformed request target");
    }
    path_ = std::string(parsed->encoded_path());
    for (auto segment : parsed->segments()) {
        segments_.push_back(segment);
    }
    boost::urls::encoding_opts opts;
    opts.space_as_plus = false;
    for (auto param : parsed->params(opts)) {
        query_.emplace_back(param.key, param.has_value ? param.value : std::string());
    }
}

std::optional<std::string> ServerRequest::query(std::string_view key) const {
    for (const auto& [k, v] : query_) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

void ServerRequest::set_body_limit(std::uint64_t limit) {
    if (body_ != nullptr) {
        body_->set_limit(limit);
    }
}

asio::awaitable<std::string> ServerRequest::read_body(std::size_t limit) {
    std::string body;
    if (body_ == nullptr) {
        co_return body;
    }
    char chunk[16 * 1024];
    while (std::size_t n = co_await body_->read_some(chunk, sizeof chunk)) {
        if (body.size() + n > limit) {
            throw BodyTooLarge();
        }
        body.append(chunk, n);
    }
    co_return body;
}

asio::awaitable<std::size_t> ServerRequest::read_body_some(char* data, std::size_t size) {
    if (body_ == nullptr) {
        co_return 0;
    }
    co_return co_await body_->read_some(data, size);
}

asio::awaitable<void> ServerRequest::read_body_chunks(const std::function<void(std::string_view)>& sink) {
    if (body_ == nullptr) {
        co_return;
    }
    fs::ChunkBuffer chunk(stream_chunk_size);
    while (std::size_t n = co_await body_->read_some(chunk.data(), chunk.size())) {
        sink(std::string_view(chunk.data(), n));
    }
}

ServerResponse ServerResponse::text(unsigned status, std::string body) {
    ServerResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = std::move(body);
    return response;
}

ServerResponse ServerResponse::json(unsigned status, std::string body) {
    ServerResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = std::move(body);
    return response;
}

ServerResponse ServerResponse::take_over(ConnectionTaker taker) {
    ServerResponse response;
    response.taker = std::move(taker);
    return response;
}

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
using Parser = http::request_parser<http::buffer_body>;

// A kept-alive connection whose buffer grew beyond this (a chunked body makes it reserve a
// streaming chunk) gives the memory back once it is idle.
constexpr std::size_t small_body_bytes = 64 * 1024;

// What a kept-alive TLS connection reads while it waits for its next request.
constexpr std::size_t tls_idle_read_bytes = 4096;

// What a connection does after one request.
enum class Next { serve_again, close, close_after_draining, take_over };

// At most this much of an unwanted body is read and thrown away before closing, so that a
// client still sending it sees the answer instead of a reset connection; and a client that
// sends nothing for this long (or the body timeout, when shorter) is not waited for.
constexpr std::uint64_t drain_on_close_limit = 4 * 1024 * 1024;
constexpr Timeout drain_on_close_wait{5'000};

bool is_quiet_end(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe;
}

// Reads the body of the request in `parser` from the connection, answering an
// "Expect: 100-continue" request with the interim response when the handler first asks. A
// declared length over the limit is refused before anything of the body is read (and before
// "100 Continue" is sent); a chunked body is refused as soon as it passes the limit.
class ParserBodyReader final : public BodyReader {
public:
    ParserBodyReader(Stream& socket, boost::beast::flat_buffer& buffer, Parser& parser, bool expects_continue,
                     const ServerLimits& limits)
        : socket_(socket),
          buffer_(buffer),
          parser_(parser),
          expects_continue_(expects_continue),
          limits_(limits),
          limit_(limits.max_body_bytes) {}

    asio::awaitable<std::size_t> read_some(char* data, std::size_t size) override {
        if (done()) {
            co_return 0;
        }
        if (too_large_) {
            throw BodyTooLarge();
        }
        if (broken_) {
            throw boost::system::system_error(asio::error::not_connected, "reading request body");
        }
        if (!started_) {
            started_ = true;
            if (auto length = parser_.content_length(); length && *length > limit_) {
                too_large_ = true;
                throw BodyTooLarge();
            }
            parser_.body_limit(limit_);
            if (!parser_.chunked() && parser_.content_length()) {
                left_ = *parser_.content_length();
            } else {
                // A chunked body goes through the parser, which reads at most the buffer's
                // free capacity at a time: room for large pieces.
                buffer_.reserve(stream_chunk_size);
            }
            if (expects_continue_) {
                continue_sent_ = true;
                static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, ignored] = co_await with_timeout(
                    asio::async_write(socket_, asio::buffer(interim), asio::as_tuple(asio::use_awaitable)),
                    limits_.write_timeout);
                if (ec) {
                    broken_ = true;
                    throw boost::system::system_error(ec, "answering 100-continue");
                }
            }
        }
        if (left_) {
            co_return co_await read_declared(data, size);
        }
        while (!parser_.is_done()) {
            parser_.get().body().data = data;
            parser_.get().body().size = size;
            auto [ec, ignored] = co_await with_timeout(
                http::async_read_some(socket_, buffer_, parser_, asio::as_tuple(asio::use_awaitable)),
                limits_.body_timeout);
            if (ec == http::error::body_limit) {
                too_large_ = true;
                throw BodyTooLarge();
            }
            if (ec && ec != http::error::need_buffer) {
                broken_ = true;
                throw boost::system::system_error(ec, "reading request body");
            }
            std::size_t n = size - parser_.get().body().size;
            if (n > 0) {
                co_return n;
            }
        }
        co_return 0;
    }

    bool done() const override { return left_ ? *left_ == 0 : parser_.is_done(); }

    void set_limit(std::uint64_t limit) override {
        if (started_) {
            throw std::logic_error("the body limit is set before the body is read");
        }
        limit_ = limit;
    }

    // The connection itself failed (or timed out) while the body was read: nothing more can be
    // read from it or answered on it.
    bool broken() const { return broken_; }
    // What is left of the body may be read and thrown away to reach the next request.
    bool may_drain() const { return !broken_ && !too_large_ && (!expects_continue_ || continue_sent_); }

private:
    // A body of declared length is read straight into the handler's memory, not through the
    // parser: the bytes that came with the head first, then from the connection.
    asio::awaitable<std::size_t> read_declared(char* data, std::size_t size) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, *left_));
        std::size_t n = 0;
        if (want == 0) {
            co_return 0;
        }
        if (buffer_.size() > 0) {
            n = asio::buffer_copy(asio::buffer(data, want), buffer_.data());
            buffer_.consume(n);
        } else {
            auto [ec, read] = co_await with_timeout(
                socket_.async_read_some(asio::buffer(data, want), asio::as_tuple(asio::use_awaitable)),
                limits_.body_timeout);
            if (ec) {
                broken_ = true;
                throw boost::system::system_error(ec, "reading request body");
            }
            n = read;
        }
        *left_ -= n;
        co_return n;
    }

    Stream& socket_;
    boost::beast::flat_buffer& buffer_;
    Parser& parser_;
    bool expects_continue_;
    const ServerLimits& limits_;
    std::uint64_t limit_;
    std::optional<std::uint64_t> left_;
    bool started_ = false;
    bool continue_sent_ = false;
    bool too_large_ = false;
    bool broken_ = false;
};

std::string response_head(const ServerResponse& response, std::uint64_t length, bool close) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
    for (const auto& [name, value] : response.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += fmt::format("Content-Length: {}\r\n", length);
    if (close) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    return head;
}

ServerResponse client_error_response(const ClientError& error) {
    auto response = ServerResponse::text(error.status, std::string(error.what()) + "\n");
    response.headers.insert(response.headers.end(), error.headers.begin(), error.headers.end());
    return response;
}

// A handler's fault: logged (without the target, which may hold capabilities), answered 500.
ServerResponse server_fault_response(std::exception_ptr error, const std::string& method) {
    log::failure(error, {{"area", "http-server"}, {"method", method}});
    return ServerResponse::text(500, "Internal server error\n");
}

bool response_is_well_formed(const ServerResponse& response) {
    return response.status >= 100 && response.status <= 999 &&
           std::all_of(response.headers.begin(), response.headers.end(),
                       [](const auto& field) { return is_safe_header(field.first, field.second); });
}

// The peer's address without its port, the key of the per-address budget. All peers of a UNIX
// socket share one.
std::string peer_address(const Socket& socket) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) {
        return {};
    }
    if (peer.protocol().family() != AF_INET && peer.protocol().family() != AF_INET6) {
        return "local";
    }
    asio::ip::tcp::endpoint ip;
    ip.resize(peer.size());
    std::memcpy(ip.data(), peer.data(), peer.size());
    return ip.address().to_string();
}

// Counts a connection as open for as long as it lives.
struct OpenCount {
    explicit OpenCount(std::size_t& count) : count(count) { ++count; }
    ~OpenCount() { --count; }
    OpenCount(const OpenCount&) = delete;
    OpenCount& operator=(const OpenCount&) = delete;
    std::size_t& count;
};

}  // namespace

// What the connections share with the server. Each connection holds it, so a connection that
// is still winding down when the server object goes away finds everything it touches.
struct HttpServer::State {
    State(Executor ex, Handler handler, ServerLimits limits, async::TaskGroup& tasks,
          std::shared_ptr<TlsServerContext> tls)
        : ex(ex),
          handler(std::move(handler)),
          limits(limits),
          tls(std::move(tls)),
          slots(ex, std::max<std::size_t>(limits.max_connections, 1)),
          admission({limits.max_connections, limits.max_untrusted_connections, limits.max_untrusted_per_address}),
          tasks(&tasks) {}

    Executor ex;
    Handler handler;
    ServerLimits limits;
    std::shared_ptr<TlsServerContext> tls;  // null: in clear
    std::optional<Acceptor> acceptor;
    async::Semaphore slots;
    ConnectionAdmission admission;
    // The sockets of the connections `admission` knows, for closing one to make room.
    std::map<ConnectionAdmission::Id, Socket*> admitted;
    std::size_t taken = 0;
    // Valid while `stopping` is false: the server owns the group and sets `stopping` before
    // it goes away.
    async::TaskGroup* tasks;
    std::size_t open = 0;
    bool stopping = false;

    struct Served {
        Next next = Next::close;
        ConnectionTaker taker;
        std::string method;
        std::string target;
        Headers headers;
    };

    // A connection known to `admission`, from its start until it ends or is taken over.
    struct Admitted {
        Admitted(State& state, Socket& socket) : state(state), id(state.admission.add(peer_address(socket))) {
            state.admitted.emplace(id, &socket);
        }
        ~Admitted() { leave(); }
        Admitted(const Admitted&) = delete;
        Admitted& operator=(const Admitted&) = delete;
        void leave() {
            state.admission.remove(id);
            state.admitted.erase(id);
        }
        State& state;
        ConnectionAdmission::Id id;
    };

    static asio::awaitable<void> accept_loop(std::shared_ptr<State> self);
    static asio::awaitable<void> run_session(std::shared_ptr<State> self, Socket socket,
                                             async::Semaphore::Permit slot);
    void make_room_for(const Socket& socket);
    asio::awaitable<Served> serve_one(Stream& socket, boost::beast::flat_buffer& buffer, bool first,
                                      ConnectionAdmission::Id id);
    asio::awaitable<Next> answer(Stream& socket, ServerResponse response, bool keep_alive, bool head_only);
    asio::awaitable<void> refuse(Stream& socket, unsigned status, std::string_view text);
    asio::awaitable<void> drain_and_close(Socket& socket);
};

asio::awaitable<void> HttpServer::State::accept_loop(std::shared_ptr<State> self) {
    while (!self->stopping) {
        Socket socket(self->ex);
        auto [ec] = co_await self->acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (self->stopping || ec == asio::error::operation_aborted) {
            co_return;
        }
        if (ec) {
            // Running out of descriptors and similar trouble: pause instead of spinning.
            asio::steady_timer pause(self->ex, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        self->make_room_for(socket);
        // At the limit with nothing to close, this connection waits for a slot, and the ones
        // behind it wait in the listen queue, until one ends.
        auto slot = co_await self->slots.acquire();
        if (self->stopping) {
            co_return;
        }
        boost::system::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        self->tasks->spawn(run_session(self, std::move(socket), std::move(slot)));
    }
}

// Closes the untrusted connection the admission policy gives up for the new one, if any. Its
// coroutine, waiting on the socket, ends with the aborted operation and gives its slot back.
void HttpServer::State::make_room_for(const Socket& socket) {
    auto has_unread_input = [this](ConnectionAdmission::Id id) {
        boost::system::error_code ec;
        return admitted.at(id)->available(ec) > 0;
    };
    for (auto id : admission.make_room(peer_address(socket), has_unread_input)) {
        boost::system::error_code ignored;
        admitted.at(id)->close(ignored);
        admitted.erase(id);
    }
}

asio::awaitable<void> HttpServer::State::run_session(std::shared_ptr<State> self, Socket socket,
                                                     async::Semaphore::Permit slot) {
    // Locals end before parameters: the slot is given back while `self` still holds the state.
    auto held_slot = std::move(slot);
    OpenCount counted(self->open);
    Admitted admitted(*self, socket);
    std::optional<Stream> stream;
    if (self->tls) {
        // Until its handshake is done the connection is untrusted and idle, so a client that
        // stalls in it is one that admission may close to make room.
        stream.emplace(socket, self->tls->context());
        if (co_await stream->handshake(asio::ssl::stream_base::server, self->limits.tls_handshake_timeout)) {
            boost::system::error_code ignored;
            socket.close(ignored);
            co_return;
        }
    } else {
        stream.emplace(socket);
    }
    boost::beast::flat_buffer buffer;
    bool first = true;
    while (!self->stopping) {
        auto served = co_await self->serve_one(*stream, buffer, first, admitted.id);
        first = false;
        if (served.next == Next::serve_again) {
            // An idle kept-alive connection gives back what a large body made it reserve.
            if (buffer.size() == 0 && buffer.capacity() > small_body_bytes) {
                buffer.shrink_to_fit();
            }
            continue;
        }
        if (served.next == Next::take_over) {
            // A taken connection no longer counts among those served at once.
            admitted.leave();
            held_slot.release();
            OpenCount taken(self->taken);
            auto data = buffer.data();
            TakenConnection connection{std::move(socket), std::move(served.method), std::move(served.target),
                                       std::move(served.headers),
                                       std::string(static_cast<const char*>(data.data()), data.size())};
            co_await served.taker(std::move(connection));
            co_return;
        }
        if (served.next == Next::close_after_draining && !self->stopping) {
            co_await self->drain_and_close(socket);
        }
        break;
    }
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
}

// Serves one request: reads its head, runs the handler and writes the answer.
asio::awaitable<HttpServer::State::Served> HttpServer::State::serve_one(Stream& socket,
                                                                        boost::beast::flat_buffer& buffer,
                                                                        bool first,
                                                                        ConnectionAdmission::Id id) {
    Served served;
    // Between requests a kept-alive connection may stay silent for the idle time; once a
    // request begins (or on a new connection) its head must arrive within the header time.
    if (!first && buffer.size() == 0) {
        if (socket.is_tls()) {
            // TLS may hold decrypted bytes that the socket no longer shows as readable, so
            // the wait is a read. Its few bytes start the next request's head.
            auto [ec, n] = co_await with_timeout(
                socket.async_read_some(buffer.prepare(tls_idle_read_bytes), asio::as_tuple(asio::use_awaitable)),
                limits.idle_timeout);
            if (ec) {
                co_return served;
            }
            buffer.commit(n);
        } else {
            auto [ec] = co_await with_timeout(
                socket.socket().async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable)),
                limits.idle_timeout);
            if (ec) {
                co_return served;
            }
        }
    }
    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX)));
    auto [ec, ignored] = co_await with_timeout(
        http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable)), limits.header_timeout);
    if (ec == asio::error::timed_out) {
        co_await refuse(socket, 408, "Request timeout\n");
        co_return served;
    }
    if (ec == http::error::header_limit) {
        co_await refuse(socket, 431, "Request header fields too large\n");
        co_return served;
    }
    if (ec) {
        if (!is_quiet_end(ec)) {
            co_await refuse(socket, 400, "Bad request\n");
        }
        co_return served;
    }

    // From here until the answer is written, the connection is not closed to make room.
    admission.set_busy(id, true);
    auto& message = parser.get();
    Headers headers;
    for (const auto& field : message) {
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    auto expect = find_header(headers, "Expect");
    bool expects_continue = expect && boost::beast::iequals(*expect, "100-continue");
    ParserBodyReader body(socket, buffer, parser, expects_continue, limits);
    bool keep_alive = parser.keep_alive();
    bool head_only = message.method() == http::verb::head;
    std::string method(message.method_string());
    std::string target(message.target());

    ServerResponse response;
    try {
        ServerRequest request(method, target, headers, &body);
        request.set_trust_hook([this, id] { admission.trust(id); });
        response = co_await handler(request);
    } catch (const ClientError& error) {
        response = client_error_response(error);
    } catch (...) {
        if (body.broken() || stopping) {
            co_return served;
        }
        response = server_fault_response(std::current_exception(), method);
    }
    if (body.broken() || stopping) {
        co_return served;
    }
    if (!response_is_well_formed(response)) {
        response = server_fault_response(
            std::make_exception_ptr(std::logic_error("a handler's answer has a malformed status or header field")),
            method);
    }
    // An untrusted client gets its answer and has to connect anew for another request.
    if (!admission.is_trusted(id)) {
        keep_alive = false;
    }
    if (response.taker && socket.is_tls()) {
        response = ServerResponse::text(501, "Connections cannot be taken over through TLS\n");
    }
    if (response.taker && taken >= limits.max_taken_connections) {
        response = ServerResponse::text(503, "Too many connections taken over\n");
    }
    if (response.taker) {
        if (body.done()) {
            served.next = Next::take_over;
            served.taker = std::move(response.taker);
            served.method = std::move(method);
            served.target = std::move(target);
            served.headers = std::move(headers);
            co_return served;
        }
        response = ServerResponse::text(400, "A request with a body cannot be taken over\n");
    }

    // Read whatever body the handler left, so that the next request starts in the right place
    // (and so that a dropped connection is dropped after the whole request arrived). A client
    // still waiting for "100 Continue" never sends it, and a body over the limit is not worth
    // reading: such a connection closes after the answer.
    if (!body.done() && body.may_drain() && (keep_alive || response.drop_connection)) {
        fs::ChunkBuffer sink(stream_chunk_size);
        try {
            while (co_await body.read_some(sink.data(), sink.size()) > 0) {
            }
        } catch (const BodyTooLarge&) {
            keep_alive = false;
        } catch (const boost::system::system_error&) {
            co_return served;
        }
    }
    if (response.drop_connection) {
        co_return served;
    }
    if (response.status == 413) {
        keep_alive = false;
    }
    bool unread_body = !body.done();
    if (unread_body) {
        keep_alive = false;
    }
    served.next = co_await answer(socket, std::move(response), keep_alive, head_only);
    admission.set_busy(id, false);
    if (served.next == Next::close && unread_body) {
        served.next = Next::close_after_draining;
    }
    co_return served;
}

// Writes the answer; whether the connection may serve another request.
asio::awaitable<Next> HttpServer::State::answer(Stream& socket, ServerResponse response, bool keep_alive,
                                                bool head_only) {
    fs::UniqueFd file;
    std::uint64_t length = response.body.size();
    if (response.file) {
        file.reset(::open(response.file->path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        if (!file || ::fstat(file.get(), &info) != 0) {
            response = ServerResponse::text(500, "Could not read stored data\n");
            length = response.body.size();
        } else {
            length = static_cast<std::uint64_t>(info.st_size);
        }
    }
    auto head = response_head(response, length, !keep_alive);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
    if (!head_only && !response.file) {
        buffers[1] = asio::buffer(response.body);
    }
    auto [ec, ignored] = co_await with_timeout(asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable)),
                                               limits.write_timeout);
    if (ec) {
        co_return Next::close;
    }
    if (!head_only && response.file && file) {
        // The file was opened before the head was sent so that a missing file could still be
        // answered with an error; from here on a failure can only cut the body short.
        auto sent = co_await send_file(socket, file.get(), length, limits.write_timeout);
        if (sent.file_ended_early) {
            // The file shrank under us; the peer sees a short body as the connection closes.
            log::failure(std::make_exception_ptr(std::runtime_error("file body ended early")),
                         {{"area", "http-server"}});
        }
        if (!sent.sent()) {
            co_return Next::close;
        }
    }
    co_return keep_alive ? Next::serve_again : Next::close;
}

// Answers a request that never reached a handler; the connection closes after it.
asio::awaitable<void> HttpServer::State::refuse(Stream& socket, unsigned status, std::string_view text) {
    auto head = response_head(ServerResponse::text(status, {}), text.size(), true);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(text)};
    co_await with_timeout(asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable)),
                          limits.write_timeout);
}

// Closes our side and reads (a bounded amount of) what the client still sends, so that its
// operating system does not answer our close with a reset that would discard our answer.
asio::awaitable<void> HttpServer::State::drain_and_close(Socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    auto wait = limits.body_timeout == Timeout::zero() ? drain_on_close_wait
                                                        : std::min(limits.body_timeout, drain_on_close_wait);
    std::vector<char> sink(64 * 1024);
    std::uint64_t discarded = 0;
    while (discarded < drain_on_close_limit) {
        auto [ec, n] = co_await with_timeout(
            socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable)), wait);
        if (ec) {
            break;
        }
        discarded += n;
    }
}

// ---------------------------------------------------------------------------------------------
// HttpServer

HttpServer::HttpServer(Executor ex, Handler handler, ServerLimits limits, std::shared_ptr<TlsServerContext> tls)
    : tasks_(ex, [](std::exception_ptr error) { log::failure(error, {{"area", "http-server"}}); }, "http-server"),
      state_(std::make_shared<State>(ex, std::move(handler), limits, tasks_, std::move(tls))) {}

HttpServer::~HttpServer() {
    state_->stopping = true;
    if (state_->acceptor) {
        boost::system::error_code ignored;
        state_->acceptor->close(ignored);
    }
    // A server destroyed without stop(): the task group cancels what still runs (and reports
    // the misuse); the connections end on the loop, holding the state they use.
}

Endpoint HttpServer::listen(const Endpoint& endpoint) {
    auto& state = *state_;
    if (state.acceptor) {
        throw std::logic_error("HttpServer listens once");
    }
    asio::generic::stream_protocol::endpoint address;
    if (endpoint.kind == Endpoint::Kind::unix_socket) {
        address = asio::local::stream_protocol::endpoint(endpoint.path);
    } else {
        auto ip = endpoint.host.empty() ? asio::ip::address_v4::any() : asio::ip::make_address(endpoint.host);
        address = asio::ip::tcp::endpoint(ip, endpoint.port);
    }
    Acceptor acceptor(state.ex);
    acceptor.open(address.protocol());
    if (endpoint.kind == Endpoint::Kind::tcp) {
        acceptor.set_option(asio::socket_base::reuse_address(true));
    }
    acceptor.bind(address);
    acceptor.listen(asio::socket_base::max_listen_connections);
    Endpoint bound = endpoint;
    if (endpoint.kind == Endpoint::Kind::tcp) {
        asio::ip::tcp::endpoint local;
        local.resize(acceptor.local_endpoint().size());
        std::memcpy(local.data(), acceptor.local_endpoint().data(), acceptor.local_endpoint().size());
        bound.port = local.port();
        if (bound.host.empty()) {
            bound.host = "0.0.0.0";
        }
    }
    state.acceptor.emplace(std::move(acceptor));
    tasks_.spawn(State::accept_loop(state_));
    return bound;
}

asio::awaitable<void> HttpServer::stop() {
    state_->stopping = true;
    if (state_->acceptor) {
        boost::system::error_code ignored;
        state_->acceptor->close(ignored);
    }
    co_await tasks_.stop();
}

const ServerLimits& HttpServer::limits() const { return state_->limits; }

std::size_t HttpServer::connection_count() const { return state_->open; }

}  // namespace cedar::net
