/*
 * Parses the address of the network listener, makes and reads the credentials kept in the node
 * directory, and wraps a request handler in a token check. Credentials have to exist before
 * network_listener() is called for an address off the loopback, since the TLS context is built
 * from the certificate and key files. The token is written with a newline at its end, which
 * read_access_token() strips before it checks the form.
 */
#include "grove/network_access.h"

#include "fs/files.h"
#include "grid/grove_config.h"
#include "grid/node_access.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <stdexcept>

namespace cedar::grove {

std::string ListenAddress::text() const {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

ListenAddress parse_listen_address(std::string_view text) {
    // The last colon splits host from port, so the colons inside an IPv6 address stay with the
    // host: '[::1]:8080' gives '[::1]' and '8080'.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        throw std::invalid_argument(fmt::format("'{}' is not HOST:PORT", text));
    }
    auto host = text.substr(0, colon);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec || address.is_v6() != bracketed) {
        throw std::invalid_argument(fmt::format(
            "'{}' is not HOST:PORT with a numeric address (IPv6 in brackets: [ADDRESS]:PORT)", text));
    }
    auto port = grid::parse_grove_number(text.substr(colon + 1), 65535);
    if (!port) {
        throw std::invalid_argument(fmt::format("'{}' has no port from 0 to 65535", text));
    }
    // The address is written back in its normal form, so '[0:0:0:0:0:0:0:1]:80' gives the host
    // '::1', which loopback() compares as text.
    return ListenAddress{address.to_string(), static_cast<std::uint16_t>(*port)};
}

void create_network_credentials(const std::filesystem::path& node_dir) {
    std::filesystem::create_directories(node_dir / "private");
    std::filesystem::permissions(node_dir / "private", std::filesystem::perms::owner_all);
    auto certificate = node_dir / grid::tls_certificate_file_name;
    auto key = node_dir / grid::tls_key_file_name;
    // Either file missing means both are made anew, because a key and a certificate from different
    // runs do not belong together. When both exist they stay, and with them the certificate that
    // clients have pinned.
    if (!std::filesystem::exists(certificate) || !std::filesystem::exists(key)) {
        auto identity = net::make_self_signed_identity("cedar-grove node");
        // The key first: a certificate is never there without its key.
        fs::write_file_atomically(key, identity.key_pem, owner_only_file);
        sodium_memzero(identity.key_pem.data(), identity.key_pem.size());
        fs::write_file_atomically(certificate, identity.certificate_pem, public_file);
    }
    // An existing token stays, so setting the listener again does not lock out devices that hold
    // it.
    if (!std::filesystem::exists(node_dir / grid::access_token_file_name)) {
        replace_access_token(node_dir);
    }
}

void replace_access_token(const std::filesystem::path& node_dir) {
    auto token = grid::make_access_token();
    fs::write_file_atomically(node_dir / grid::access_token_file_name, token + "\n", owner_only_file);
    sodium_memzero(token.data(), token.size());
}

std::string read_access_token(const std::filesystem::path& node_dir) {
    auto path = node_dir / grid::access_token_file_name;
    std::string text;
    try {
        text = fs::read_file(path);
    } catch (const std::exception&) {
        throw std::runtime_error(fmt::format("cannot read the access token '{}'", path.string()));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (!grid::is_access_token_text(text)) {
        throw std::runtime_error(fmt::format("'{}' holds no well-formed access token", path.string()));
    }
    return text;
}

net::ServerLimits network_limits() {
    net::ServerLimits limits;
    // Up to 64 such connections in all and 16 from one address, so it takes at least four
    // addresses to fill the budget.
    limits.max_untrusted_connections = 64;
    limits.max_untrusted_per_address = 16;
    return limits;
}

net::Handler require_access_token(net::Handler inner, std::string token) {
    // The coroutine reads inner and token out of the closure, so the handler must outlive the
    // requests it is serving.
    return [inner = std::move(inner), token = std::move(token)](
               net::ServerRequest& request) -> asio::awaitable<net::ServerResponse> {
        if (!net::has_bearer_token(request.headers(), token)) {
            net::ServerResponse refused;
            refused.status = 401;
            refused.headers.emplace_back("WWW-Authenticate", "Bearer");
            co_return refused;
        }
        request.trust_connection();
        co_return co_await inner(request);
    };
}

NetworkListener network_listener(const std::filesystem::path& node_dir, const std::string& listen) {
    NetworkListener listener{parse_listen_address(listen), nullptr};
    if (!listener.address.loopback()) {
        listener.tls = std::make_shared<net::TlsServerContext>(node_dir / grid::tls_certificate_file_name,
                                                               node_dir / grid::tls_key_file_name);
    }
    return listener;
}

}  // namespace cedar::grove
