// Clients that probe a server the way a stranger on the network would: plain TCP connections
// that send what the test says (or nothing), and a TLS client that trusts no certificate
// authority and checks the server's certificate only against a pinned SHA-256 fingerprint.
// All blocking, every wait bounded; sockets are opened in the calling thread's network
// namespace.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cedar::testing {

class RawConnection {
public:
    // Connects to host:port; throws std::system_error when that fails or takes longer than
    // `timeout`.
    static RawConnection open(const std::string& host, std::uint16_t port,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    explicit RawConnection(int fd) : fd_(fd) {}
    RawConnection(RawConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RawConnection& operator=(RawConnection&& other) noexcept;
    ~RawConnection();

    void send(std::string_view bytes);

    struct Received {
        std::string bytes;
        bool closed = false;  // the server closed or reset the connection (else: time ran out)
    };
    // Reads until the server closes the connection or `timeout` has passed.
    Received read_until_closed(std::chrono::milliseconds timeout);

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The server's certificate did not match the pin; nothing was sent.
class PinMismatch : public std::runtime_error {
public:
    explicit PinMismatch(std::string actual)
        : std::runtime_error("certificate fingerprint " + actual + " is not the pinned one"), actual(std::move(actual)) {}
    std::string actual;
};

struct TlsAnswer {
    std::string protocol;  // as OpenSSL names it: "TLSv1.3"
    std::string response;  // everything the server sent until it closed
};

struct TlsOptions {
    // The highest protocol version the client offers (an OpenSSL constant; 0: the newest).
    int max_version = 0;
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

// A TLS handshake with host:port; when the certificate's SHA-256 (of its DER, lower-case hex)
// is `pin`, sends `request` and reads the answer until the server closes. Throws PinMismatch,
// or std::runtime_error with OpenSSL's reason when the handshake fails.
TlsAnswer tls_request(const std::string& host, std::uint16_t port, const std::string& pin, const std::string& request,
                      const TlsOptions& options = {});

// The bytes a TLS client sends first (its ClientHello record), to send in part.
std::string client_hello();

// A complete HTTP/1.1 request that asks the server to close afterwards.
std::string http_request(const std::string& method, const std::string& target, const std::string& host,
                         const std::string& extra_headers = {});

}  // namespace cedar::testing
