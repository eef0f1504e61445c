// One byte stream over a connected socket, in clear or through TLS, for the HTTP server and
// client (included by their .cpp files only). It reads and writes like the socket itself, so
// Beast's parsers and Asio's composed operations serve both kinds with one code path; the
// choice is made once per connection, when the stream is made.
#pragma once

#include "async/asio.h"
#include "net/endpoint.h"
#include "net/timeout.h"
#include "net/tls.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace cedar::net {

// In a namespace of its own so that argument-dependent lookup from Asio's executor traits, which
// probe a free `connect` for the stream, does not reach net::connect (clang then needs
// any_io_executor to be constructible from a Stream while it is still deciding whether a Stream
// is an executor, and stops with an error).
namespace stream_detail {

class Stream {
public:
    using executor_type = Socket::executor_type;

    // In clear over `socket`, which must outlive the stream.
    explicit Stream(Socket& socket) : socket_(socket) {}
    // Through TLS with `context`, once `handshake` has succeeded.
    Stream(Socket& socket, asio::ssl::context& context)
        : socket_(socket), tls_(std::make_unique<TlsLayer>(socket, context)) {}

    executor_type get_executor() { return socket_.get_executor(); }
    Socket& socket() { return socket_; }
    bool is_tls() const { return tls_ != nullptr; }
    // The OpenSSL connection, for a client that asks why its handshake failed.
    SSL* native_tls() { return tls_ ? tls_->native_handle() : nullptr; }

    // Runs the TLS handshake (nothing in clear) within `limit`.
    asio::awaitable<boost::system::error_code> handshake(asio::ssl::stream_base::handshake_type side,
                                                         Timeout limit = tls_handshake_timeout) {
        if (!tls_) {
            co_return boost::system::error_code();
        }
        auto [ec] = co_await with_timeout(tls_->async_handshake(side, asio::as_tuple(asio::use_awaitable)), limit);
        co_return ec;
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        if (tls_) {
            return tls_->async_read_some(buffers, std::forward<Token>(token));
        }
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        if (tls_) {
            return tls_->async_write_some(leading_buffers(buffers), std::forward<Token>(token));
        }
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    using TlsLayer = boost::beast::ssl_stream<Socket&>;

    // The first two non-empty buffers of a sequence. Beast's ssl stream writes only the first
    // buffer of a sequence that does not fit one record whole, and writes (and reports) zero
    // bytes when that buffer is empty, which asio::async_write takes for the end: a partly
    // written head-and-body pair begins with an empty buffer. Two buffers are all the stream
    // ever joins into one record (a head with a small body).
    template <class ConstBuffers>
    static std::array<asio::const_buffer, 2> leading_buffers(const ConstBuffers& buffers) {
        std::array<asio::const_buffer, 2> leading;
        std::size_t found = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && found < 2;
             ++it) {
            asio::const_buffer buffer(*it);
            if (buffer.size() > 0) {
                leading[found++] = buffer;
            }
        }
        return leading;
    }

    Socket& socket_;
    std::unique_ptr<TlsLayer> tls_;
};

}  // namespace stream_detail

using stream_detail::Stream;

}  // namespace cedar::net
