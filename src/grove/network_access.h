// The node's network listener: where it listens, what it asks of clients there, and the
// credentials it keeps for it in the node directory (grid/node_access.h names the files).
//
// The node always serves its own machine on the loopback listener (web.port), in clear and
// without a token, as every local daemon expects. The network listener (web.listen) is for
// other machines: on 127.0.0.1 or ::1 it serves plain HTTP, on any other address TLS only, and
// on both every request must carry the access token. Without it (or with another one) the
// answer is 401 with an empty body, given before the request's body or anything else of it is
// read; the connection stays untrusted, so admission may close it to make room.
#pragma once

#include "net/http_server.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace cedar::grove {

// The permissions of the node directory's files: secrets for the owner alone, the rest readable.
inline constexpr auto owner_only_file = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
inline constexpr auto public_file =
    owner_only_file | std::filesystem::perms::group_read | std::filesystem::perms::others_read;

struct ListenAddress {
    std::string host;  // numeric, without brackets
    std::uint16_t port = 0;
    // 127.0.0.1 or ::1: served in clear.
    bool loopback() const { return host == "127.0.0.1" || host == "::1"; }
    // "HOST:PORT", "[::1]:PORT"
    std::string text() const;
};

// Reads "HOST:PORT" with a numeric IPv4 address, or "[ADDRESS]:PORT" for IPv6. Throws
// std::invalid_argument saying what is wrong.
ListenAddress parse_listen_address(std::string_view text);

// Makes what the network listener needs and the node directory lacks: the self-signed
// certificate and its key, and the access token (both owner-only, in private/).
void create_network_credentials(const std::filesystem::path& node_dir);

// Replaces the access token; a running node takes the new one at its next start.
void replace_access_token(const std::filesystem::path& node_dir);

std::string read_access_token(const std::filesystem::path& node_dir);

// The server limits of the network listener: the node's own, with a budget of connections that
// have not shown the token yet (so that those can never keep token holders out).
net::ServerLimits network_limits();

// `inner`, for requests that carry "Authorization: Bearer {token}" (compared in constant time);
// 401 with an empty body for any other.
net::Handler require_access_token(net::Handler inner, std::string token);

// The network listener of a running node: the TLS context (null on loopback) and the handler.
struct NetworkListener {
    ListenAddress address;
    std::shared_ptr<net::TlsServerContext> tls;
    std::string url_scheme() const { return tls ? "https" : "http"; }
};
NetworkListener network_listener(const std::filesystem::path& node_dir, const std::string& listen);

}  // namespace cedar::grove
