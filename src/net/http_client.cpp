#include "net/http_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cedar::net {

namespace http = boost::beast::http;

struct ClientResponse::Connection {
    // Beast reads at most the buffer's free capacity at a time: a buffer left at its initial
    // size makes every read a few hundred bytes long.
    explicit Connection(Socket socket) : socket(std::move(socket)) { buffer.reserve(stream_chunk_size); }
    Socket socket;
    boost::beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    bool reused = false;
};

struct ClientResponse::Pool {
    std::deque<std::unique_ptr<Connection>> idle;
    std::size_t opened = 0;
    static constexpr std::size_t max_idle = 4;
};

namespace {

struct FileCloser {
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

bool method_has_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// An idle connection has nothing to say; if it is readable, the server has closed it (or sent
// something unasked), and it must not carry another request.
bool idle_connection_usable(Socket& socket) {
    pollfd probe{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    return socket.is_open() && ::poll(&probe, 1, 0) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ClientResponse

ClientResponse::ClientResponse(std::unique_ptr<Connection> connection, std::weak_ptr<Pool> pool, unsigned status,
                               Headers headers)
    : connection_(std::move(connection)), pool_(std::move(pool)), status_(status), headers_(std::move(headers)) {}

ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

bool ClientResponse::complete() const { return !connection_ || connection_->parser->is_done(); }

void ClientResponse::finish() {
    if (!connection_) {
        return;
    }
    auto connection = std::move(connection_);
    bool keep_alive = connection->parser->keep_alive();
    connection->parser.reset();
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
    auto& parser = *connection_->parser;
    while (!parser.is_done()) {
        parser.get().body().data = data;
        parser.get().body().size = size;
        auto [ec, ignored] = co_await http::async_read_some(connection_->socket, connection_->buffer, parser,
                                                            asio::as_tuple(asio::use_awaitable));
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

asio::awaitable<std::string> ClientResponse::read_all() {
    std::string body;
    char chunk[16 * 1024];
    while (std::size_t n = co_await read_some(chunk, sizeof chunk)) {
        body.append(chunk, n);
    }
    co_return body;
}

asio::awaitable<void> ClientResponse::read_chunks(const std::function<void(std::string_view)>& sink) {
    std::vector<char> chunk(stream_chunk_size);
    while (std::size_t n = co_await read_some(chunk.data(), chunk.size())) {
        sink(std::string_view(chunk.data(), n));
    }
}

// ---------------------------------------------------------------------------------------------
// HttpClient

HttpClient::HttpClient(Executor ex, Endpoint endpoint, std::string host)
    : ex_(std::move(ex)),
      endpoint_(std::move(endpoint)),
      host_(host.empty() ? (endpoint_.kind == Endpoint::Kind::tcp ? endpoint_.describe() : "localhost")
                         : std::move(host)),
      pool_(std::make_shared<ClientResponse::Pool>()) {}

HttpClient::~HttpClient() = default;

std::size_t HttpClient::connections_opened() const { return pool_->opened; }

void HttpClient::close_idle() { pool_->idle.clear(); }

asio::awaitable<std::unique_ptr<ClientResponse::Connection>> HttpClient::take_connection(bool fresh) {
    while (!fresh && !pool_->idle.empty()) {
        auto connection = std::move(pool_->idle.front());
        pool_->idle.pop_front();
        if (idle_connection_usable(connection->socket)) {
            co_return connection;
        }
    }
    auto pool = pool_;
    auto socket = co_await connect(ex_, endpoint_);
    ++pool->opened;
    co_return std::make_unique<ClientResponse::Connection>(std::move(socket));
}

asio::awaitable<void> HttpClient::send(ClientResponse::Connection& connection, const ClientRequest& request) {
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request.method, request.target, host_);
    for (const auto& [name, value] : request.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (const auto* file_body = std::get_if<FileBody>(&request.body)) {
        FileCloser file{::open(file_body->path.c_str(), O_RDONLY | O_CLOEXEC)};
        struct stat info {};
        if (file.fd < 0 || ::fstat(file.fd, &info) != 0) {
            throw std::filesystem::filesystem_error("cannot open request body", file_body->path,
                                                    std::error_code(errno, std::generic_category()));
        }
        auto length = static_cast<std::uint64_t>(info.st_size);
        head += fmt::format("Content-Length: {}\r\n\r\n", length);
        co_await asio::async_write(connection.socket, asio::buffer(head), asio::use_awaitable);
        std::vector<char> chunk(stream_chunk_size);
        std::uint64_t sent = 0;
        while (sent < length) {
            ssize_t n = ::read(file.fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), length - sent));
            if (n <= 0) {
                throw std::runtime_error("request body file ended early");
            }
            co_await asio::async_write(connection.socket, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                                       asio::use_awaitable);
            sent += static_cast<std::uint64_t>(n);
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
    co_await asio::async_write(connection.socket, buffers, asio::use_awaitable);
}

asio::awaitable<ClientResponse> HttpClient::open(ClientRequest request) {
    auto pool = pool_;
    auto connection = co_await take_connection(false);
    bool resend = false;
    try {
        co_await send(*connection, request);
    } catch (const boost::system::system_error&) {
        // A reused connection that the server closed just before we wrote on it: the request
        // cannot have been seen, so it goes out once more on a new connection.
        if (!connection->reused) {
            throw;
        }
        resend = true;
    }
    if (resend) {
        connection = co_await take_connection(true);
        co_await send(*connection, request);
    }
    auto& parser = connection->parser.emplace();
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    if (request.method == "HEAD") {
        parser.skip(true);
    }
    auto [ec, ignored] = co_await http::async_read_header(connection->socket, connection->buffer, parser,
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec) {
        throw boost::system::system_error(ec, "reading response from " + endpoint_.describe());
    }
    Headers headers;
    for (const auto& field : parser.get()) {
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    unsigned status = parser.get().result_int();
    ClientResponse response(std::move(connection), pool, status, std::move(headers));
    if (response.connection_->parser->is_done()) {
        response.finish();
    }
    co_return response;
}

asio::awaitable<FullResponse> HttpClient::request(ClientRequest request) {
    auto response = co_await open(std::move(request));
    FullResponse full;
    full.status = response.status();
    full.headers = response.headers();
    full.body = co_await response.read_all();
    co_return full;
}

}  // namespace cedar::net
