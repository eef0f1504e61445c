#include "net/tls.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace cedar::net {

namespace ssl = asio::ssl;

namespace {

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(fmt::format("cannot read '{}'", path.string()));
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

std::string pin_of(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) {
        throw std::runtime_error("cannot hash a certificate");
    }
    return hex(digest, size);
}

// Only TLS 1.3: its handshake encrypts the certificate and offers no weak suites to choose.
void tls13_only(ssl::context& context) {
    auto* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // AES-128-GCM first: as safe as the 256-bit suite here and the cheapest per byte on CPUs
    // with AES instructions, which is what a large transfer pays for.
    SSL_CTX_set_ciphersuites(native, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
}

}  // namespace

TlsServerContext::TlsServerContext(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : context_(std::make_unique<ssl::context>(ssl::context::tls_server)) {
    tls13_only(*context_);
    // No session tickets: clients connect rarely and keep their connections, and a ticket
    // arriving after the handshake would look like unasked-for data on an idle connection.
    SSL_CTX_set_num_tickets(context_->native_handle(), 0);
    auto certificate_pem = read_text(certificate);
    auto key_pem = read_text(key);
    boost::system::error_code ec;
    context_->use_certificate(asio::buffer(certificate_pem), ssl::context::pem, ec);
    if (ec) {
        throw std::runtime_error(fmt::format("'{}' holds no usable certificate", certificate.string()));
    }
    context_->use_private_key(asio::buffer(key_pem), ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(context_->native_handle()) != 1) {
        throw std::runtime_error(
            fmt::format("'{}' holds no private key of the certificate '{}'", key.string(), certificate.string()));
    }
    // The key's text in memory is no longer needed.
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
}

TlsServerContext::~TlsServerContext() = default;

TlsClientContext::TlsClientContext(std::string pin)
    : pin_(std::move(pin)), context_(std::make_unique<ssl::context>(ssl::context::tls_client)) {
    if (!is_certificate_pin(pin_)) {
        throw std::invalid_argument("a certificate pin is 64 lower-case hexadecimal digits");
    }
    tls13_only(*context_);
    // No CA store is loaded: the verdict on the chain is ours alone. The server's own
    // certificate passes when it is the pinned one, whatever OpenSSL thought of it (a
    // self-signed certificate never passes its checks); anything else fails the handshake,
    // marked so that the client can say why.
    context_->set_verify_mode(ssl::verify_peer);
    context_->set_verify_callback([pin = pin_](bool, ssl::verify_context& verify) {
        auto* store = verify.native_handle();
        if (X509_STORE_CTX_get_error_depth(store) != 0) {
            // Certificates above the server's own do not matter: only its own is pinned.
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return true;
        }
        if (pin_of(X509_STORE_CTX_get_current_cert(store)) != pin) {
            X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
            return false;
        }
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return true;
    });
}

TlsClientContext::~TlsClientContext() = default;

CertificateMismatch::CertificateMismatch()
    : std::runtime_error("the node's certificate does not match the pinned fingerprint") {}

bool is_certificate_pin(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string certificate_pin_of_pem(std::string_view pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate) {
        throw std::runtime_error("no certificate in the PEM text");
    }
    return pin_of(certificate.get());
}

TlsIdentity make_self_signed_identity(std::string_view name) {
    KeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr certificate(X509_new());
    if (!key || !certificate) {
        throw std::runtime_error("cannot make a TLS key");
    }
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        throw std::runtime_error("cannot make a certificate serial number");
    }
    serial[0] &= 0x7f;  // a positive number
    auto* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(certificate.get()));
    BN_free(serial_number);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24 * 3600);
    X509_time_adj_ex(X509_getm_notAfter(certificate.get()), 100 * 365, 0, nullptr);
    auto* subject = X509_get_subject_name(certificate.get());
    std::string common_name(name);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(certificate.get(), subject);
    X509_set_pubkey(certificate.get(), key.get());
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign the certificate");
    }
    auto to_text = [](auto write) {
        Bio bio(BIO_new(BIO_s_mem()));
        if (!bio || write(bio.get()) != 1) {
            throw std::runtime_error("cannot write PEM text");
        }
        char* data = nullptr;
        auto size = BIO_get_mem_data(bio.get(), &data);
        std::string text(data, static_cast<std::size_t>(size));
        return text;
    };
    TlsIdentity identity;
    identity.certificate_pem = to_text([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });
    identity.key_pem = to_text(
        [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    return identity;
}

}  // namespace cedar::net
