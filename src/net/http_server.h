// A small HTTP/1.1 server: keep-alive connections, one request at a time per connection,
// request bodies read by the handler as a string or chunk by chunk (so large uploads stream
// to disk), responses from a string or streamed from a file.
//
// Runs on the loop thread. Each connection is one coroutine; `stop()` closes the listener,
// cancels every connection and waits until all have ended.
#pragma once

#include "async/asio.h"
#include "async/task.h"
#include "net/endpoint.h"
#include "net/http.h"

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

namespace cedar::net {

// Raised by ServerRequest::read_body when the body exceeds the caller's limit.
class BodyTooLarge : public std::runtime_error {
public:
    BodyTooLarge() : std::runtime_error("request body too large") {}
};

// The source of a request body; the server supplies one per request.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads up to `size` bytes; 0 means the body has ended.
    virtual asio::awaitable<std::size_t> read_some(char* data, std::size_t size) = 0;
    virtual bool done() const = 0;
};

class ServerRequest {
public:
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

    // The whole body; BodyTooLarge when it is longer than `limit` bytes.
    asio::awaitable<std::string> read_body(std::size_t limit);
    // Passes the body to `sink` chunk by chunk as it arrives.
    asio::awaitable<void> read_body_chunks(const std::function<void(std::string_view)>& sink);
    bool body_done() const { return body_ == nullptr || body_->done(); }

private:
    std::string method_;
    std::string target_;
    std::string path_;
    std::vector<std::string> segments_;
    std::vector<std::pair<std::string, std::string>> query_;
    Headers headers_;
    std::map<std::string, std::string> params_;
    BodyReader* body_;
};

struct ServerResponse {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // When set, the body is streamed from this file instead of `body`.
    std::optional<FileBody> file;
    // Close the connection after the request was read, without any answer (test faults).
    bool drop_connection = false;

    static ServerResponse text(unsigned status, std::string body);
    static ServerResponse json(unsigned status, std::string body);
};

using Handler = std::function<asio::awaitable<ServerResponse>(ServerRequest&)>;

class HttpServer {
public:
    HttpServer(Executor ex, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts accepting; returns the bound endpoint (with the real port when 0 was
    // asked). Failures to bind are thrown.
    Endpoint listen(const Endpoint& endpoint);

    asio::awaitable<void> stop();

    std::size_t connection_count() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace cedar::net
