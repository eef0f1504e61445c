// TLS for a node that other machines reach, and for its clients. Both sides speak TLS 1.3 only.
// A client trusts exactly one certificate, named by the SHA-256 of its DER encoding (its pin):
// no CA store, no host name check, and nothing else is ever accepted in its place.
//
// The contexts are made once (a server's at start, a client's with the client) and used by
// every connection of their owner; Beast's ssl stream stays inside the .cpp files that need it.
#pragma once

#include "async/asio.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace cedar::net {

// How long a TLS handshake may take on either side. A peer that stalls in it is dropped after
// this, and meanwhile holds only its own connection.
inline constexpr std::chrono::milliseconds tls_handshake_timeout{5'000};

// The server's certificate and key. Throws std::runtime_error naming the file that cannot be
// read or does not hold what it should (or a key that does not belong to the certificate).
class TlsServerContext {
public:
    TlsServerContext(const std::filesystem::path& certificate, const std::filesystem::path& key);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    asio::ssl::context& context() { return *context_; }

private:
    std::unique_ptr<asio::ssl::context> context_;
};

// A client's trust in one server certificate, given by its pin (64 lower-case hex digits).
// Throws std::invalid_argument for a pin of another form.
class TlsClientContext {
public:
    explicit TlsClientContext(std::string pin);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    asio::ssl::context& context() { return *context_; }
    const std::string& pin() const { return pin_; }

private:
    std::string pin_;
    std::unique_ptr<asio::ssl::context> context_;
};

// The server presented a certificate other than the pinned one. Says so, and nothing else.
class CertificateMismatch : public std::runtime_error {
public:
    CertificateMismatch();
};

// Whether `text` has the form of a pin.
bool is_certificate_pin(std::string_view text);

// The pin of the first certificate in PEM text. Throws std::runtime_error when there is none.
std::string certificate_pin_of_pem(std::string_view pem);

// A new self-signed certificate (ECDSA P-256, valid for a century, common name `name`) and its
// private key, both PEM.
struct TlsIdentity {
    std::string certificate_pem;
    std::string key_pem;
};
TlsIdentity make_self_signed_identity(std::string_view name);

}  // namespace cedar::net
