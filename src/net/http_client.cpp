#include "net/http_client.h"

#include "fs/files.h"
#include "net/file_send.h"
#include "net/stream.h"
#include "net/timeout.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/none.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cedar::net {

namespace http = boost::beast::http;

ResponseTooLarge::ResponseTooLarge(std::size_t limit)
    : std::runtime_error(fmt::format("response body longer than {} bytes", limit)) {}

struct ClientResponse::Connection {
    // Beast reads at most the buffer's free capacity at a time: a buffer left at its initial
    // size makes every read a few hundred bytes long.
    explicit Connection(Socket connected, TlsClientContext* tls)
        : socket(std::move(connected)), stream(tls ? Stream(socket, tls->context()) : Stream(socket)) {
        buffer.reserve(stream_chunk_size);
    }
    Socket socket;
    Stream stream;  // over `socket`, through TLS when the client has a pin
    boost::beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    // What is left of a body of declared length, which is read straight into the caller's
    // memory instead of through the parser (null: the parser reads it, such as a chunked one).
    std::optional<std::uint64_t> body_left;
    bool reused = false;
    // The limit on each read and write of the request now using the connection.
    Timeout io_timeout = Timeout::zero();
};

struct ClientResponse::Pool {
    std::deque<std::unique_ptr<Connection>> idle;
    std::size_t opened = 0;
    // Enough for every request a caller keeps in flight at once (the node client's limit) to
    // find its connection again, instead of connecting anew each time.
    static constexpr std::size_t max_idle = 32;
};

namespace {

bool method_has_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

bool is_token(std::string_view text) {
    static constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || symbols.find(c) != std::string_view::npos;
           });
}

// Nothing a caller puts into a request may end the request line or the head early.
void check_request(const ClientRequest& request) {
    if (!is_token(request.method)) {
        throw std::invalid_argument("HTTP method is not a token");
    }
    // A space would split the request line and a CR or LF would end it. Bytes from 0x80 upwards
    // pass.
    if (request.target.empty() || std::any_of(request.target.begin(), request.target.end(), [](char c) {
            auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7f;
        })) {
        throw std::invalid_argument("HTTP request target is empty or holds spaces or control characters");
    }
    for (const auto& [name, value] : request.headers) {
        if (!is_safe_header(name, value)) {
            // The name is quoted only if it is a token, so a malformed one cannot carry control
            // characters into the message.
            throw std::invalid_argument(fmt::format("HTTP header field '{}' is malformed or holds CR or LF",
                                                    is_token(name) ? name : std::string("?")));
        }
    }
}

// Throws a failed socket operation, naming what was being done.
void check(const boost::system::error_code& ec, std::string_view what, const Endpoint& endpoint) {
    if (ec) {
        throw boost::system::system_error(ec, fmt::format("{} {}", what, endpoint.describe()));
    }
}

// An idle connection has nothing to say; if it is readable, the server has closed it (or sent
// something unasked), and it must not carry another request.
bool idle_connection_usable(Socket& socket) {
    // The zero timeout makes poll return at once, and a result of 0 means that nothing is pending.
    // POLLRDHUP reports that the peer has closed its sending side; errors and hang-ups are
    // reported without being asked for.
    pollfd probe{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    return socket.is_open() && ::poll(&probe, 1, 0) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ClientResponse

ClientResponse::ClientResponse(std::unique_ptr<Connection> connection, std::weak_ptr<Pool> pool, unsigned status,
                               Headers headers)
    : connection_(std::move(connection)), pool_(std::move(pool)), status_(status), headers_(std::move(headers)) {}

// The moves and the destructor are defaulted here, where Connection is a complete type, because
// unique_ptr needs that to destroy it.
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

bool ClientResponse::complete() const {
    if (!connection_) {
        return true;
    }
    return connection_->body_left ? *connection_->body_left == 0 : connection_->parser->is_done();
}

void ClientResponse::finish() {
    if (!connection_) {
        return;
    }
    auto connection = std::move(connection_);
    bool keep_alive = connection->parser->keep_alive();
    connection->parser.reset();
    connection->body_left.reset();
    auto pool = pool_.lock();
    if (keep_alive && pool && pool->idle.size() < Pool::max_idle) {
        connection->reused = true;
        pool->idle.push_back(std::move(connection));
    }
    // Otherwise the connection closes here, as it goes out of scope.
    connection_.reset();
}

asio::awaitable<std::size_t> ClientResponse::read_some(char* data, std::size_t size) {
    if (!connection_) {
        co_return 0;
    }
    if (connection_->body_left) {
        co_return co_await read_declared(data, size);
    }
    auto& parser = *connection_->parser;
    while (!parser.is_done()) {
        parser.get().body().data = data;
        parser.get().body().size = size;
        auto [ec, ignored] = co_await with_timeout(
            http::async_read_some(connection_->stream, connection_->buffer, parser, asio::as_tuple(asio::use_awaitable)),
            connection_->io_timeout);
        if (ec && ec != http::error::need_buffer) {
            connection_.reset();
            throw boost::system::system_error(ec, "reading response body");
        }
        std::size_t n = size - parser.get().body().size;
        if (parser.is_done()) {
            finish();
        }
        if (n > 0) {
            co_return n;
        }
    }
    finish();
    co_return 0;
}

asio::awaitable<std::size_t> ClientResponse::read_declared(char* data, std::size_t size) {
    auto& connection = *connection_;
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, *connection.body_left));
    std::size_t n = 0;
    if (want == 0) {
        // Nothing asked for, or nothing left.
    } else if (connection.buffer.size() > 0) {
        // Bytes that came with the head.
        n = asio::buffer_copy(asio::buffer(data, want), connection.buffer.data());
        connection.buffer.consume(n);
    } else {
        auto [ec, read] = co_await with_timeout(
            connection.stream.async_read_some(asio::buffer(data, want), asio::as_tuple(asio::use_awaitable)),
            connection.io_timeout);
        if (ec) {
            connection_.reset();
            if (ec == asio::error::eof) {
                ec = http::error::partial_message;
            }
            throw boost::system::system_error(ec, "reading response body");
        }
        n = read;
    }
    *connection.body_left -= n;
    if (*connection.body_left == 0) {
        finish();
    }
    co_return n;
}

asio::awaitable<std::string> ClientResponse::read_all(std::size_t limit) {
    std::string body;
    if (connection_) {
        // A declared length over the limit is refused before any of the body is read here. A
        // chunked response has no declared length and is caught by the running count below.
        if (auto length = connection_->parser->content_length(); length && *length > limit) {
            connection_.reset();
            throw ResponseTooLarge(limit);
        }
    }
    char chunk[16 * 1024];
    while (std::size_t n = co_await read_some(chunk, sizeof chunk)) {
        // Checked before appending, so body never grows past the limit. With a limit of 10, 8
        // bytes held and 3 more read, 11 is too many; exactly 10 is accepted.
        if (body.size() + n > limit) {
            // The rest of the body is not wanted: the connection cannot carry another request.
            connection_.reset();
            throw ResponseTooLarge(limit);
        }
        body.append(chunk, n);
    }
    co_return body;
}

asio::awaitable<void> ClientResponse::read_chunks(const std::function<void(std::string_view)>& sink,
                                                  std::size_t chunk_size) {
    // Not zeroed first: every small download would pay for clearing the whole chunk.
    auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    for (;;) {
        std::size_t filled = 0;
        while (filled < chunk_size) {
            const std::size_t n = co_await read_some(chunk.get() + filled, chunk_size - filled);
            if (n == 0) break;
            filled += n;
        }
        if (filled > 0) sink(std::string_view(chunk.get(), filled));
        if (filled < chunk_size) co_return;
    }
}

// ---------------------------------------------------------------------------------------------
// HttpClient

HttpClient::HttpClient(Executor ex, Endpoint endpoint, std::string host, ClientTimeouts timeouts,
                       std::shared_ptr<TlsClientContext> tls)
    : ex_(std::move(ex)),
      endpoint_(std::move(endpoint)),
      host_(host.empty() ? (endpoint_.kind == Endpoint::Kind::tcp ? endpoint_.describe() : "localhost")
                         : std::move(host)),
      timeouts_(timeouts),
      tls_(std::move(tls)),
      pool_(std::make_shared<ClientResponse::Pool>()),
      idle_buffers_([pool = pool_.get()] {
          for (auto& connection : pool->idle) {
              if (connection->buffer.size() == 0) connection->buffer.shrink_to_fit();
          }
      }) {
    if (!is_safe_header("Host", host_)) {
        throw std::invalid_argument("HTTP Host holds CR or LF");
    }
}

HttpClient::~HttpClient() = default;

std::size_t HttpClient::connections_opened() const { return pool_->opened; }

// Connections held by open responses are not in the pool and are unaffected.
void HttpClient::close_idle() { pool_->idle.clear(); }

asio::awaitable<std::unique_ptr<ClientResponse::Connection>> HttpClient::take_connection(
    Pick pick, const ClientTimeouts& timeouts) {
    while (pick == Pick::idle_or_new && !pool_->idle.empty()) {
        auto connection = std::move(pool_->idle.front());
        pool_->idle.pop_front();
        if (idle_connection_usable(connection->socket)) {
            connection->io_timeout = timeouts.io;
            // Given up while idle, perhaps (HttpClient::idle_buffers_).
            connection->buffer.reserve(stream_chunk_size);
            co_return connection;
        }
    }
    auto pool = pool_;
    auto socket = co_await connect(ex_, endpoint_, timeouts.connect);
    ++pool->opened;
    auto connection = std::make_unique<ClientResponse::Connection>(std::move(socket), tls_.get());
    connection->io_timeout = timeouts.io;
    if (auto ec = co_await connection->stream.handshake(asio::ssl::stream_base::client)) {
        if (SSL_get_verify_result(connection->stream.native_tls()) == X509_V_ERR_CERT_REJECTED) {
            throw CertificateMismatch();
        }
        throw boost::system::system_error(ec, fmt::format("TLS handshake with {}", endpoint_.describe()));
    }
    co_return connection;
}

asio::awaitable<void> HttpClient::send(ClientResponse::Connection& connection, const ClientRequest& request) {
    auto write = [&](auto buffers) -> asio::awaitable<void> {
        auto [ec, ignored] = co_await with_timeout(
            asio::async_write(connection.stream, buffers, asio::as_tuple(asio::use_awaitable)),
            connection.io_timeout);
        check(ec, "sending request to", endpoint_);
    };
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request.method, request.target, host_);
    for (const auto& [name, value] : request.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (const auto* file_body = std::get_if<FileBody>(&request.body)) {
        auto file = fs::open_file(file_body->path, O_RDONLY);
        struct stat info {};
        if (::fstat(file.get(), &info) != 0) {
            fs::throw_errno("cannot read request body", file_body->path);
        }
        auto length = static_cast<std::uint64_t>(info.st_size);
        head += fmt::format("Content-Length: {}\r\n\r\n", length);
        co_await write(asio::buffer(head));
        auto sent = co_await send_file(connection.stream, file.get(), length, connection.io_timeout);
        check(sent.error, "sending request to", endpoint_);
        if (sent.file_ended_early) {
            throw std::runtime_error("request body file ended early");
        }
        co_return;
    }
    const auto* text = std::get_if<std::string>(&request.body);
    if (text != nullptr || method_has_body(request.method)) {
        head += fmt::format("Content-Length: {}\r\n", text != nullptr ? text->size() : 0);
    }
    head += "\r\n";
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                              text != nullptr ? asio::buffer(*text) : asio::const_buffer()};
    co_await write(buffers);
}

asio::awaitable<ClientResponse> HttpClient::open(ClientRequest request) {
    check_request(request);
    auto pool = pool_;
    auto timeouts = request.timeouts.value_or(timeouts_);
    auto connection = co_await take_connection(Pick::idle_or_new, timeouts);
    bool resend = false;
    try {
        co_await send(*connection, request);
    } catch (const boost::system::system_error& error) {
        // A reused connection that the server closed just before we wrote on it: the request
        // cannot have been seen, so it goes out once more on a new connection. A server that
        // merely stopped reading (a timeout) may have seen it, and a cancellation stays one.
        if (!connection->reused || error.code() == asio::error::timed_out ||
            error.code() == asio::error::operation_aborted) {
            throw;
        }
        resend = true;
    }
    if (resend) {
        connection = co_await take_connection(Pick::new_only, timeouts);
        co_await send(*connection, request);
    }
    auto read_head = [&]() -> asio::awaitable<boost::system::error_code> {
        auto& parser = connection->parser.emplace();
        parser.body_limit(boost::none);
        parser.header_limit(64 * 1024);
        if (request.method == "HEAD") {
            parser.skip(true);
        }
        auto [ec, ignored] = co_await with_timeout(
            http::async_read_header(connection->stream, connection->buffer, parser,
                                    asio::as_tuple(asio::use_awaitable)),
            connection->io_timeout);
        co_return ec;
    };
    auto ec = co_await read_head();
    // A reused connection whose server went away (closed or killed) after our write was
    // buffered: the request met a dead socket and no answer began. A request that only reads
    // goes out once more on a new connection; any other may have been acted on and fails.
    if (ec && !resend && connection->reused && (request.method == "GET" || request.method == "HEAD") &&
        connection->buffer.size() == 0 && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                                            ec == asio::error::connection_reset)) {
        connection = co_await take_connection(Pick::new_only, timeouts);
        co_await send(*connection, request);
        ec = co_await read_head();
    }
    check(ec, "reading response from", endpoint_);
    auto& parser = *connection->parser;
    Headers headers;
    for (const auto& field : parser.get()) {
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    unsigned status = parser.get().result_int();
    if (!parser.is_done() && !parser.chunked() && parser.content_length()) {
        connection->body_left = *parser.content_length();
    }
    ClientResponse response(std::move(connection), pool, status, std::move(headers));
    if (response.connection_->parser->is_done()) {
        response.finish();
    }
    co_return response;
}

asio::awaitable<FullResponse> HttpClient::request(ClientRequest request) {
    // Read before the request is moved into open.
    auto limit = request.response_limit;
    auto response = co_await open(std::move(request));
    FullResponse full;
    full.status = response.status();
    full.headers = response.headers();
    full.body = co_await response.read_all(limit);
    co_return full;
}

}  // namespace cedar::net
