/*
 * Opens bounded TCP connections to a server and speaks plain bytes or TLS over them. A TLS
 * exchange starts from the same raw connection as a plain one, sets limits on its socket, runs the
 * handshake, compares the certificate's fingerprint, and only then writes the request and reads
 * the answer. OpenSSL keeps its errors in a queue per thread, which the helpers here share: it is
 * drained into exception messages or cleared, so one call's errors do not show up in the next
 * one's.
 */
#include "probe_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace cedar::testing {

namespace {

std::system_error errno_error(const std::string& what) { return {errno, std::generic_category(), what}; }

// Takes the queued errors oldest first and joins them with "; ". ERR_get_error removes what it
// returns, so the queue is empty afterwards.
std::string openssl_reason() {
    std::string reason;
    while (auto code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reason += reason.empty() ? text : std::string("; ") + text;
    }
    return reason.empty() ? "no reason given" : reason;
}

// The free function is part of the type, so the deleter holds no state and a null pointer never
// reaches it through unique_ptr.
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* pointer) const { Free(pointer); }
};
using Context = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using Session = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;

// A client context that verifies nothing by itself: the caller compares the fingerprint.
Context client_context(int max_version) {
    Context context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        throw std::runtime_error("SSL_CTX_new: " + openssl_reason());
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    // Zero leaves the library's own maximum in place.
    if (max_version != 0) {
        SSL_CTX_set_max_proto_version(context.get(), max_version);
    }
    return context;
}

// The result is compared as text with the pin, so its form matters: two lower-case digits per
// byte, no separators, 64 characters for SHA-256.
std::string fingerprint(X509* certificate) {
    unsigned char* der = nullptr;
    // With `der` null, i2d_X509 allocates the buffer itself, and it has to be released with
    // OPENSSL_free.
    int size = i2d_X509(certificate, &der);
    if (size <= 0) {
        throw std::runtime_error("cannot encode the server's certificate");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(der, static_cast<std::size_t>(size), digest, &digest_size, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    std::string hex;
    for (unsigned i = 0; i < digest_size; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. The
    // kernel reads a zero limit as no limit at all.
    timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

RawConnection RawConnection::open(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + host);
    }
    // Non-blocking for the connect alone, so that poll can bound the wait instead of the kernel's
    // much longer timeout.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw errno_error("socket");
    }
    // Takes ownership before anything below can throw, so the destructor closes the socket on
    // every failure path.
    RawConnection connection(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            throw errno_error("connect to " + host + ":" + std::to_string(port));
        }
        pollfd wait{fd, POLLOUT, 0};
        if (::poll(&wait, 1, static_cast<int>(timeout.count())) != 1) {
            throw std::system_error(ETIMEDOUT, std::generic_category(), "connect to " + host);
        }
        // Becoming writable only means that the attempt ended. SO_ERROR tells how: a refused
        // connection shows up here as ECONNREFUSED, not as a failure of poll.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), "connect to " + host + ":" + std::to_string(port));
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The socket is blocking again by now, which send and SSL_read rely on: otherwise they would
    // fail at once with EAGAIN whenever they had to wait.
    return connection;
}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
    // Without this check a self-move would close the descriptor and then lose it.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        // -1 marks an object that owns nothing, so the descriptor is closed once, by the new
        // owner.
        other.fd_ = -1;
    }
    return *this;
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part: if 4 of 10 bytes go, the next round sends the other 6.
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the test process.
        auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw errno_error("send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

RawConnection::Received RawConnection::read_until_closed(std::chrono::milliseconds timeout) {
    Received received;
    // The limit covers the whole call, not each read: with 30 s given and 12 s used, the next poll
    // waits at most 18 s. A server that trickles bytes cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return received;
        }
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) == 0) {
            return received;
        }
        char buffer[4096];
        auto got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got > 0) {
            received.bytes.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            // End of stream and a reset both count as closed. An interrupted read goes round again
            // with the time that is left.
            received.closed = true;
            return received;
        }
    }
}

TlsAnswer tls_request(const std::string& host, std::uint16_t port, const std::string& pin, const std::string& request,
                      const TlsOptions& options) {
    auto connection = RawConnection::open(host, port, options.timeout);
    set_timeouts(connection.fd(), options.timeout);
    auto context = client_context(options.max_version);
    Session session(SSL_new(context.get()));
    // SSL_set_fd does not hand over the descriptor: `connection` still closes it, after the
    // session, because locals are destroyed in reverse order.
    SSL_set_fd(session.get(), connection.fd());
    if (SSL_connect(session.get()) != 1) {
        throw std::runtime_error("TLS handshake failed: " + openssl_reason());
    }
    // The get1 form returns a reference of our own, so it is freed here independently of the
    // session.
    Certificate certificate(SSL_get1_peer_certificate(session.get()));
    if (!certificate) {
        throw std::runtime_error("the server sent no certificate");
    }
    // This check must stay ahead of SSL_write, since the context itself accepts any certificate.
    if (auto actual = fingerprint(certificate.get()); actual != pin) {
        throw PinMismatch(actual);
    }
    TlsAnswer answer;
    answer.protocol = SSL_get_version(session.get());
    if (SSL_write(session.get(), request.data(), static_cast<int>(request.size())) <= 0) {
        throw std::runtime_error("TLS write failed: " + openssl_reason());
    }
    char buffer[4096];
    for (;;) {
        int got = SSL_read(session.get(), buffer, sizeof buffer);
        if (got <= 0) {
            break;  // closed, reset or timed out: the answer is what came before
        }
        answer.response.append(buffer, static_cast<std::size_t>(got));
    }
    // The read that ended the loop may have queued an error, which a later openssl_reason on this
    // thread would otherwise report as its own.
    ERR_clear_error();
    return answer;
}

std::string client_hello() {
    auto context = client_context(0);
    Session session(SSL_new(context.get()));
    // The handshake runs against memory: what the client would send lands in `out`.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The session now owns both BIOs and frees them, so they are not freed here.
    SSL_set_bio(session.get(), in, out);
    SSL_set_tlsext_host_name(session.get(), "node");
    // Expected not to complete: the client writes its first message to `out`, then finds nothing
    // to read in `in`.
    SSL_connect(session.get());
    char* data = nullptr;
    auto size = BIO_get_mem_data(out, &data);
    ERR_clear_error();
    // `data` points into memory owned by `out`, so the bytes are copied before the session goes.
    return std::string(data, static_cast<std::size_t>(size));
}

// `extra_headers` is inserted as it is, so each header in it must end with its own "\r\n", as in
// "X-Test: 1\r\n"; otherwise Content-Length would run into its line.
std::string http_request(const std::string& method, const std::string& target, const std::string& host,
                         const std::string& extra_headers) {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra_headers +
           "Content-Length: 0\r\n\r\n";
}

}  // namespace cedar::testing
