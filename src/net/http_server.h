// A small HTTP/1.1 server: keep-alive connections, one request at a time per connection,
// request bodies read by the handler as a string or chunk by chunk (so large uploads stream
// to disk), responses from a string or streamed from a file.
//
// The server defends itself (ServerLimits): it bounds the request head, the body of every
// request, the time a client may take to send a head, to send each part of a body, to read
// each part of the answer and to stay idle between requests, and the number of connections
// open at once. A malformed or over-limit request gets a 4xx answer and costs only its own
// connection.
//
// Room for clients with credentials (when `max_untrusted_connections` is set): a connection is
// untrusted until its handler vouches for a request on it (`ServerRequest::trust_connection`,
// which the API calls once the token checks out). An untrusted connection is closed after its
// answer, whatever the answer was (401, 404, ...), and untrusted connections that wait idle are
// closed, oldest first, to make room for new ones once the untrusted budget, their address's
// budget or the connection limit is reached (net/connection_admission.h states the policy in
// full). Hence however many connections others open and keep, a request with valid
// credentials is accepted and answered.
//
// Errors from handlers: a ClientError (the request itself is at fault) is answered with its
// status and text; any other exception is logged and answered 500, and the connection goes on
// serving. Only a failure of the connection itself (the client went away, or stopped sending
// its body) closes it without an answer.
//
// Runs on the loop thread. Every connection is a coroutine in the server's TaskGroup; `stop()`
// closes the listener, cancels every connection (and the handlers running on them) and waits
// until all have ended. Destroying a server that was not stopped cancels its connections, which
// then end on the loop; owners stop it first.
//
// Taking over a connection (WebSocket and other upgrades): a handler that wants the connection
// for itself answers with `ServerResponse::take_over(taker)`. The server has already applied its
// own checks (head limits, and whatever the handler checked, such as authorization), sends
// nothing, and awaits `taker(TakenConnection{...})` with the socket, the request's head and any
// bytes that arrived after the head. The taker owns the socket from then on and answers the
// handshake itself; its coroutine still runs as the connection's coroutine, so it is cancelled
// by `stop()`. It gives its place among the connections served at once back (a status stream
// that stays open for hours must not keep requests out) and counts against
// `max_taken_connections` instead; beyond that, a take-over is answered 503. The server's time
// limits no longer apply. A request whose body has not been read to its end cannot be taken
// over (400).
//
//   router.add("GET", "/v1/status", [&](ServerRequest&) -> asio::awaitable<ServerResponse> {
//       co_return ServerResponse::take_over([&](TakenConnection connection) {
//           return status_stream.serve(std::move(connection));
//       });
//   });
#pragma once

#include "async/asio.h"
#include "async/task_group.h"
#include "net/endpoint.h"
#include "net/http.h"
#include "net/tls.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cedar::net {

// A request that is itself at fault (malformed, not allowed, too large). Handlers throw it only
// for problems with the request; the server answers `status` (a 4xx) with the text and
// `headers`. Anything else a handler throws is a fault of the server: logged, answered 500.
class ClientError : public std::runtime_error {
public:
    explicit ClientError(std::string text, unsigned status = 400, Headers headers = {})
        : std::runtime_error(std::move(text)), status(status), headers(std::move(headers)) {}

    unsigned status;
    Headers headers;
};

// Raised by the request body's reads when the body exceeds its route's limit (413).
class BodyTooLarge : public ClientError {
public:
    BodyTooLarge() : ClientError("Request body too large", 413) {}
};

// Per-server defences. Time limits of zero mean "no limit".
struct ServerLimits {
    // Request line and header fields together (431 beyond).
    std::size_t max_header_bytes = 16 * 1024;
    // Body of any request whose route sets no limit of its own (413 beyond).
    std::uint64_t max_body_bytes = 1024 * 1024;
    // From the first byte of a request (or the connection's opening) to the end of its head.
    std::chrono::milliseconds header_timeout{10'000};
    // Longest wait for the next part of a request body.
    std::chrono::milliseconds body_timeout{30'000};
    // Longest wait on a kept-alive connection for the next request to begin.
    std::chrono::milliseconds idle_timeout{60'000};
    // Longest wait for the client to take the next part of an answer.
    std::chrono::milliseconds write_timeout{30'000};
    // From a TLS connection's opening to the end of its handshake.
    std::chrono::milliseconds tls_handshake_timeout = net::tls_handshake_timeout;
    // Connections served at once (taken-over ones apart); further ones wait until one ends,
    // or until an untrusted one was closed for them.
    std::size_t max_connections = 128;
    // Untrusted connections kept at once, and of those, from one peer address (zero: no budget
    // per address). Zero untrusted connections: every connection counts as trusted, as for a
    // server without credentials to check.
    std::size_t max_untrusted_connections = 0;
    std::size_t max_untrusted_per_address = 0;
    // Connections taken over by handlers kept at once.
    std::size_t max_taken_connections = 128;
};

// The source of a request body; the server supplies one per request.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads up to `size` bytes; 0 means the body has ended. BodyTooLarge beyond the limit.
    virtual asio::awaitable<std::size_t> read_some(char* data, std::size_t size) = 0;
    virtual bool done() const = 0;
    // The largest body accepted; set before the first read.
    virtual void set_limit(std::uint64_t limit) = 0;
};

class ServerRequest {
public:
    // Throws ClientError when `target` is not an origin-form target.
    ServerRequest(std::string method, std::string target, Headers headers, BodyReader* body);

    const std::string& method() const { return method_; }
    // The request target as received, percent-encoded ("/uri/x?t=json").
    const std::string& target() const { return target_; }
    // The path part of the target, still percent-encoded.
    const std::string& path() const { return path_; }
    // The path split at "/" (the leading one dropped), each segment percent-decoded.
    const std::vector<std::string>& segments() const { return segments_; }

    // The first value of a query parameter, percent-decoded ("+" is not a space).
    std::optional<std::string> query(std::string_view key) const;

    const Headers& headers() const { return headers_; }
    std::optional<std::string> header(std::string_view name) const { return find_header(headers_, name); }

    // Path parameters set by the router: the {name} segments of the matched pattern.
    const std::map<std::string, std::string>& params() const { return params_; }
    const std::string& param(const std::string& name) const { return params_.at(name); }
    void set_params(std::map<std::string, std::string> params) { params_ = std::move(params); }

    // Replaces the server's body limit for this request (a route's own limit); call before
    // reading the body.
    void set_body_limit(std::uint64_t limit);

    // The whole body; BodyTooLarge when it is longer than `limit` bytes or than the request's
    // body limit.
    asio::awaitable<std::string> read_body(std::size_t limit);
    // Reads up to `size` bytes of the body into `data` as they arrive; 0 once it has ended
    // (BodyTooLarge beyond the limit).
    asio::awaitable<std::size_t> read_body_some(char* data, std::size_t size);
    // Passes the body to `sink` chunk by chunk as it arrives (BodyTooLarge beyond the limit).
    asio::awaitable<void> read_body_chunks(const std::function<void(std::string_view)>& sink);
    bool body_done() const { return body_ == nullptr || body_->done(); }

    // Vouches for the connection this request came on: the handler found valid credentials.
    // The connection then stays open after its answers and is never closed to make room.
    void trust_connection() {
        if (trust_) {
            trust_();
        }
    }
    // Set by the server for every request it serves.
    void set_trust_hook(std::function<void()> trust) { trust_ = std::move(trust); }

private:
    std::string method_;
    std::string target_;
    std::string path_;
    std::vector<std::string> segments_;
    std::vector<std::pair<std::string, std::string>> query_;
    Headers headers_;
    std::map<std::string, std::string> params_;
    BodyReader* body_;
    std::function<void()> trust_;
};

// A connection handed over to a handler's taker (see the top of this file).
struct TakenConnection {
    Socket socket;
    std::string method;
    std::string target;
    Headers headers;
    // Bytes the client sent after the head, already read from the socket; they come first.
    std::string buffered;
};

using ConnectionTaker = std::function<asio::awaitable<void>(TakenConnection)>;

struct ServerResponse {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // When set, the body is streamed from this file instead of `body`.
    std::optional<FileBody> file;
    // Close the connection after the request was read, without any answer (test faults).
    bool drop_connection = false;
    // When set, the server answers nothing and hands the connection to this taker.
    ConnectionTaker taker;

    static ServerResponse text(unsigned status, std::string body);
    static ServerResponse json(unsigned status, std::string body);
    static ServerResponse take_over(ConnectionTaker taker);
};

using Handler = std::function<asio::awaitable<ServerResponse>(ServerRequest&)>;

class HttpServer {
public:
    // With `tls`, every connection is served through TLS only (a handshake first, within
    // tls_handshake_timeout, and nothing in clear); connections cannot be taken over then (501).
    HttpServer(Executor ex, Handler handler, ServerLimits limits = {}, std::shared_ptr<TlsServerContext> tls = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts accepting; returns the bound endpoint (with the real port when 0 was
    // asked). Failures to bind are thrown.
    Endpoint listen(const Endpoint& endpoint);

    asio::awaitable<void> stop();

    const ServerLimits& limits() const;
    // Connections open now, taken-over ones included.
    std::size_t connection_count() const;

private:
    struct State;
    async::TaskGroup tasks_;
    std::shared_ptr<State> state_;
};

}  // namespace cedar::net
