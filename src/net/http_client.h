// HttpClient: sends HTTP/1.1 requests to one fixed endpoint, whatever host a URL would name.
//
// Connections are kept alive and reused: a client used by one caller at a time holds exactly
// one connection. A request that finds every connection busy opens another one, and an idle
// connection that the server has closed is noticed before reuse and replaced. Request bodies
// can be streamed from a file, and response bodies are read chunk by chunk as they arrive, so
// neither needs to fit in memory. No request is retried once it may have reached the server,
// and the client sets no time limits of its own.
#pragma once

#include "async/asio.h"
#include "net/endpoint.h"
#include "net/http.h"

#include <functional>
#include <memory>
#include <variant>

namespace cedar::net {

struct ClientRequest {
    std::string method = "GET";
    std::string target = "/";  // origin form, already percent-encoded
    Headers headers;
    std::variant<std::monostate, std::string, FileBody> body;
};

// A response whose head has been read. The body is read by one of the read operations; the
// connection returns to the client once the body has been read to its end, and is closed
// when the response is dropped before that.
class ClientResponse {
public:
    struct Connection;
    struct Pool;

    ClientResponse(ClientResponse&&) noexcept;
    ClientResponse& operator=(ClientResponse&&) noexcept;
    ~ClientResponse();

    unsigned status() const { return status_; }
    const Headers& headers() const { return headers_; }
    std::optional<std::string> header(std::string_view name) const { return find_header(headers_, name); }

    // Reads up to `size` bytes of the body; 0 at its end.
    asio::awaitable<std::size_t> read_some(char* data, std::size_t size);
    asio::awaitable<std::string> read_all();
    // Passes every chunk of the body to `sink`, in order, as it arrives.
    asio::awaitable<void> read_chunks(const std::function<void(std::string_view)>& sink);
    bool complete() const;

private:
    friend class HttpClient;
    ClientResponse(std::unique_ptr<Connection> connection, std::weak_ptr<Pool> pool, unsigned status,
                   Headers headers);
    void finish();

    std::unique_ptr<Connection> connection_;
    std::weak_ptr<Pool> pool_;
    unsigned status_ = 0;
    Headers headers_;
};

struct FullResponse {
    unsigned status = 0;
    Headers headers;
    std::string body;
};

class HttpClient {
public:
    // `host` is sent as the Host header; by default the endpoint's own address.
    HttpClient(Executor ex, Endpoint endpoint, std::string host = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and reads the response head. Connection failures are thrown as
    // boost::system::system_error.
    asio::awaitable<ClientResponse> open(ClientRequest request);
    // Sends the request and reads the whole response.
    asio::awaitable<FullResponse> request(ClientRequest request);

    const Endpoint& endpoint() const { return endpoint_; }
    // How many connections this client has opened so far (reuse shows as a steady count).
    std::size_t connections_opened() const;
    // Closes idle connections.
    void close_idle();

private:
    asio::awaitable<std::unique_ptr<ClientResponse::Connection>> take_connection(bool fresh);
    asio::awaitable<void> send(ClientResponse::Connection& connection, const ClientRequest& request);

    Executor ex_;
    Endpoint endpoint_;
    std::string host_;
    std::shared_ptr<ClientResponse::Pool> pool_;
};

}  // namespace cedar::net
