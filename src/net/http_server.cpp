#include "net/http_server.h"

#include "async/completion.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace cedar::net {

namespace http = boost::beast::http;

// ---------------------------------------------------------------------------------------------
// ServerRequest

ServerRequest::ServerRequest(std::string method, std::string target, Headers headers, BodyReader* body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), body_(body) {
    auto parsed = boost::urls::parse_origin_form(target_);
    if (!parsed) {
        throw std::invalid_argument("malformed request target");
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

asio::awaitable<void> ServerRequest::read_body_chunks(const std::function<void(std::string_view)>& sink) {
    if (body_ == nullptr) {
        co_return;
    }
    std::vector<char> chunk(stream_chunk_size);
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

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
using Parser = http::request_parser<http::buffer_body>;

bool is_quiet_end(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
           ec == asio::error::broken_pipe;
}

// Reads the body of the request in `parser` from the connection, answering an
// "Expect: 100-continue" request with the interim response when the handler first asks.
class ParserBodyReader final : public BodyReader {
public:
    ParserBodyReader(Socket& socket, boost::beast::flat_buffer& buffer, Parser& parser, bool expects_continue)
        : socket_(socket), buffer_(buffer), parser_(parser), expects_continue_(expects_continue) {}

    asio::awaitable<std::size_t> read_some(char* data, std::size_t size) override {
        if (parser_.is_done()) {
            co_return 0;
        }
        if (expects_continue_ && !continue_sent_) {
            continue_sent_ = true;
            static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(socket_, asio::buffer(interim), asio::use_awaitable);
        }
        while (!parser_.is_done()) {
            parser_.get().body().data = data;
            parser_.get().body().size = size;
            auto [ec, ignored] =
                co_await http::async_read_some(socket_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
            if (ec && ec != http::error::need_buffer) {
                throw boost::system::system_error(ec, "reading request body");
            }
            std::size_t n = size - parser_.get().body().size;
            if (n > 0) {
                co_return n;
            }
        }
        co_return 0;
    }

    bool done() const override { return parser_.is_done(); }
    bool may_drain() const { return !expects_continue_ || continue_sent_; }

private:
    Socket& socket_;
    boost::beast::flat_buffer& buffer_;
    Parser& parser_;
    bool expects_continue_;
    bool continue_sent_ = false;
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

// Streams a file after the head; the file was opened before the head was sent so that a
// missing file can still be answered with an error.
asio::awaitable<void> write_file_body(Socket& socket, int fd, std::uint64_t length) {
    std::vector<char> chunk(stream_chunk_size);
    std::uint64_t sent = 0;
    while (sent < length) {
        ssize_t n = ::read(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), length - sent));
        if (n <= 0) {
            // The file shrank under us; the peer sees a short body and the connection closes.
            throw std::runtime_error("file body ended early");
        }
        co_await asio::async_write(socket, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                                   asio::use_awaitable);
        sent += static_cast<std::uint64_t>(n);
    }
}

struct FileCloser {
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
    State(Executor ex, Handler handler) : ex(ex), handler(std::move(handler)), all_closed(ex) {}

    Executor ex;
    Handler handler;
    std::optional<Acceptor> acceptor;
    std::optional<async::DetachedTask<void>> accepting;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::pair<async::DetachedTask<void>, std::shared_ptr<Socket>>> sessions;
    bool stopping = false;
    async::Completion<void> all_closed;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> run_session(Socket& socket);
    asio::awaitable<bool> serve_one(Socket& socket, boost::beast::flat_buffer& buffer);
    void session_ended(std::uint64_t id) {
        sessions.erase(id);
        if (stopping && sessions.empty() && !all_closed.done()) {
            all_closed.set_value();
        }
    }
};

asio::awaitable<void> HttpServer::State::accept_loop() {
    auto self = shared_from_this();
    while (true) {
        Socket socket(ex);
        auto [ec] = co_await acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || stopping) {
            co_return;
        }
        if (ec) {
            // Running out of descriptors and similar trouble: pause instead of spinning.
            asio::steady_timer pause(ex, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto id = next_id++;
        auto shared = std::make_shared<Socket>(std::move(socket));
        async::DetachedTask<void> task(ex, [](std::shared_ptr<State> state, std::uint64_t id,
                                      std::shared_ptr<Socket> socket) -> asio::awaitable<void> {
            try {
                co_await state->run_session(*socket);
            } catch (...) {
            }
            state->session_ended(id);
        }(self, id, shared));
        if (!task.done()) {
            sessions.emplace(id, std::make_pair(std::move(task), std::move(shared)));
        }
    }
}

asio::awaitable<void> HttpServer::State::run_session(Socket& socket) {
    // Reserved so that body reads are large: Beast reads at most the free capacity at a time.
    boost::beast::flat_buffer buffer;
    buffer.reserve(stream_chunk_size);
    while (!stopping && co_await serve_one(socket, buffer)) {
    }
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
}

// Serves one request; false when the connection should end.
asio::awaitable<bool> HttpServer::State::serve_one(Socket& socket, boost::beast::flat_buffer& buffer) {
    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    auto [ec, ignored] = co_await http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        if (!is_quiet_end(ec) && ec != http::error::partial_message) {
            // A malformed head: answer once and give up on the connection.
            auto head = response_head(ServerResponse::text(400, "Bad request\n"), 12, true) + "Bad request\n";
            co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        }
        co_return false;
    }
    auto& message = parser.get();
    Headers headers;
    for (const auto& field : message) {
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    auto expect = find_header(headers, "Expect");
    bool expects_continue = expect && boost::beast::iequals(*expect, "100-continue");
    ParserBodyReader body(socket, buffer, parser, expects_continue);
    bool keep_alive = parser.keep_alive();
    bool head_method = message.method() == http::verb::head;

    ServerResponse response;
    try {
        ServerRequest request(std::string(message.method_string()), std::string(message.target()), std::move(headers),
                              &body);
        response = co_await handler(request);
    } catch (const std::invalid_argument&) {
        response = ServerResponse::text(400, "Bad request\n");
    } catch (const BodyTooLarge&) {
        response = ServerResponse::text(413, "Request body too large\n");
        keep_alive = false;
    } catch (const boost::system::system_error&) {
        // The connection broke while the handler read the body.
        co_return false;
    } catch (const std::exception&) {
        if (stopping) {
            co_return false;
        }
        response = ServerResponse::text(500, "Internal server error\n");
    }
    // Read whatever body the handler left, so that the next request starts in the right place
    // (and so that a dropped connection is dropped after the whole request arrived). A client
    // still waiting for "100 Continue" never sends it; such a connection is closed.
    if (response.drop_connection) {
        keep_alive = false;
        if (!body.done() && body.may_drain()) {
            std::vector<char> sink(stream_chunk_size);
            try {
                while (co_await body.read_some(sink.data(), sink.size()) > 0) {
                }
            } catch (const std::exception&) {
            }
        }
        co_return false;
    }
    if (!body.done()) {
        if (body.may_drain() && keep_alive) {
            std::vector<char> sink(stream_chunk_size);
            try {
                while (co_await body.read_some(sink.data(), sink.size()) > 0) {
                }
            } catch (const std::exception&) {
                co_return false;
            }
        } else {
            keep_alive = false;
        }
    }

    FileCloser file;
    std::uint64_t length = response.body.size();
    if (response.file) {
        file.fd = ::open(response.file->path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (file.fd < 0 || ::fstat(file.fd, &info) != 0) {
            response = ServerResponse::text(500, "Could not read stored data\n");
            length = response.body.size();
        } else {
            length = static_cast<std::uint64_t>(info.st_size);
        }
    }
    auto head = response_head(response, length, !keep_alive);
    if (head_method) {
        co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    } else if (response.file && file.fd >= 0) {
        co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
        co_await write_file_body(socket, file.fd, length);
    } else {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body)};
        co_await asio::async_write(socket, buffers, asio::use_awaitable);
    }
    co_return keep_alive;
}

// ---------------------------------------------------------------------------------------------
// HttpServer

HttpServer::HttpServer(Executor ex, Handler handler) : state_(std::make_shared<State>(ex, std::move(handler))) {}

HttpServer::~HttpServer() {
    state_->stopping = true;
    if (state_->acceptor) {
        boost::system::error_code ignored;
        state_->acceptor->close(ignored);
    }
    for (auto& [id, session] : state_->sessions) {
        session.first.cancel();
    }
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
    state.accepting.emplace(state.ex, state.accept_loop());
    return bound;
}

asio::awaitable<void> HttpServer::stop() {
    auto state = state_;
    state->stopping = true;
    if (state->acceptor) {
        boost::system::error_code ignored;
        state->acceptor->close(ignored);
    }
    if (state->accepting) {
        state->accepting->cancel();
        try {
            co_await state->accepting->wait();
        } catch (...) {
        }
    }
    if (state->sessions.empty()) {
        co_return;
    }
    std::vector<std::pair<async::DetachedTask<void>, std::shared_ptr<Socket>>> sessions;
    for (auto& [id, session] : state->sessions) {
        sessions.push_back(session);
    }
    for (auto& [task, socket] : sessions) {
        boost::system::error_code ignored;
        socket->shutdown(asio::socket_base::shutdown_both, ignored);
        socket->close(ignored);
        task.cancel();
    }
    co_await state->all_closed.wait();
}

std::size_t HttpServer::connection_count() const { return state_->sessions.size(); }

}  // namespace cedar::net
