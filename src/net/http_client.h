// HttpClient: sends HTTP/1.1 requests to one fixed endpoint, whatever host a URL would name.
//
// Connections are kept alive and reused: a client used by one caller at a time holds exactly
// one connection. A request that finds every connection busy opens another one (up to 32 are
// kept for reuse), and an idle connection that the server has closed is noticed before reuse
// and replaced. Request bodies
// can be streamed from a file, and response bodies are read chunk by chunk as they arrive, so
// neither needs to fit in memory. No request is retried once it may have reached the server.
//
// Time limits (ClientTimeouts) apply to connecting and to each single read or write, never to
// a whole body, so a large transfer that keeps moving is not cut; a request can set its own.
// A server that stops answering fails the request with a boost::system::system_error whose
// code is asio::error::timed_out. Reading a whole body into memory is bounded too.
//
// A request whose method, target or header fields could split the message (CR, LF, spaces in
// the target, names that are not tokens) is refused with std::invalid_argument before anything
// is sent.
#pragma once

#include "async/asio.h"
#include "async/free_heap.h"
#include "net/endpoint.h"
#include "net/http.h"
#include "net/tls.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace cedar::net {

// Zero means "no limit".
struct ClientTimeouts {
    std::chrono::milliseconds connect{10'000};
    // Each write of the request and each read of the response (its head, every part of its
    // body). Generous by default: a node may work for a while before it answers an upload.
    std::chrono::milliseconds io{300'000};
};

// The most of a response body that `read_all` (and so `HttpClient::request`) keeps in memory.
inline constexpr std::size_t default_read_all_limit = 64 * 1024 * 1024;

// A response body longer than the reader's limit. The connection it came on is closed.
class ResponseTooLarge : public std::runtime_error {
public:
    explicit ResponseTooLarge(std::size_t limit);
};

struct ClientRequest {
    std::string method = "GET";
    std::string target = "/";  // origin form, already percent-encoded
    Headers headers;
    std::variant<std::monostate, std::string, FileBody> body;
    // This request's time limits instead of the client's.
    std::optional<ClientTimeouts> timeouts = std::nullopt;
    // For `HttpClient::request`: the longest body it reads into memory.
    std::size_t response_limit = default_read_all_limit;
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
    // The whole body; ResponseTooLarge (and the connection closed) beyond `limit` bytes.
    asio::awaitable<std::string> read_all(std::size_t limit = default_read_all_limit);
    // Passes the body to `sink` in order, in chunks of `chunk_size` bytes (the last may be
    // shorter): each is filled from the connection before it is passed on, so that a writer
    // behind the sink sees few large pieces, not one per arriving packet.
    asio::awaitable<void> read_chunks(const std::function<void(std::string_view)>& sink,
                                      std::size_t chunk_size = stream_chunk_size);
    bool complete() const;

private:
    friend class HttpClient;
    ClientResponse(std::unique_ptr<Connection> connection, std::weak_ptr<Pool> pool, unsigned status,
                   Headers headers);
    void finish();
    asio::awaitable<std::size_t> read_declared(char* data, std::size_t size);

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
    // `host` is sent as the Host header; by default the endpoint's own address. With `tls`,
    // every connection goes through TLS to the server whose certificate `tls` pins: a handshake
    // (within tls_handshake_timeout) before anything is sent, failing with CertificateMismatch
    // when the server shows another certificate.
    HttpClient(Executor ex, Endpoint endpoint, std::string host = {}, ClientTimeouts timeouts = {},
               std::shared_ptr<TlsClientContext> tls = nullptr);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and reads the response head. Connection failures and timeouts are
    // thrown as boost::system::system_error; a malformed request as std::invalid_argument.
    asio::awaitable<ClientResponse> open(ClientRequest request);
    // Sends the request and reads the whole response (at most `request.response_limit` bytes
    // of body, else ResponseTooLarge).
    asio::awaitable<FullResponse> request(ClientRequest request);

    const Endpoint& endpoint() const { return endpoint_; }
    const ClientTimeouts& timeouts() const { return timeouts_; }
    // How many connections this client has opened so far (reuse shows as a steady count).
    std::size_t connections_opened() const;
    // Closes idle connections.
    void close_idle();

private:
    // Which connection a request may go out on: an idle one kept alive (opening one only when
    // there is none), or a new one (after a kept-alive one turned out closed).
    enum class Pick { idle_or_new, new_only };
    asio::awaitable<std::unique_ptr<ClientResponse::Connection>> take_connection(Pick pick,
                                                                                 const ClientTimeouts& timeouts);
    asio::awaitable<void> send(ClientResponse::Connection& connection, const ClientRequest& request);

    Executor ex_;
    Endpoint endpoint_;
    std::string host_;
    ClientTimeouts timeouts_;
    std::shared_ptr<TlsClientContext> tls_;
    std::shared_ptr<ClientResponse::Pool> pool_;
    // Idle connections give up their read buffers (grown for a burst's large answers) when the
    // process returns its free heap; a connection reserves one again when it is next used.
    async::HeapRelease idle_buffers_;
};

}  // namespace cedar::net
