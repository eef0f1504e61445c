// How a device reaches a node on another machine, and the files that say so.
//
// A node that others reach serves its network address through TLS with a self-signed
// certificate, and asks every request there for its access token. Its address, as the operator
// passes it to another device, is one line:
//
//   https://HOST:PORT/#sha256=HEX&token=TOKEN
//
// HEX is the pin of the node's certificate (net/tls.h), TOKEN the access token. On the other
// device, a node directory made from the address holds node.url (the URL part), node.pin
// ("sha256=HEX") and private/node.token (owner-only); `read_node_access` reads them back for the
// node's clients. A node directory of the node's own machine holds only node.url (http, the
// loopback listener, no token).
#pragma once

#include "net/tls.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cedar::grid {

// Files of a node directory.
inline constexpr const char* node_url_file_name = "node.url";
inline constexpr const char* node_pin_file_name = "node.pin";                  // connected directory
inline constexpr const char* node_token_file_name = "private/node.token";      // connected directory
inline constexpr const char* access_token_file_name = "private/access.token";  // the node's own
inline constexpr const char* tls_certificate_file_name = "tls.crt";            // the node's own
inline constexpr const char* tls_key_file_name = "private/tls.key";            // the node's own
inline constexpr const char* address_url_file_name = "node.address.url";       // the node's own

struct NodeAddress {
    std::string url;  // "https://HOST:PORT/"
    std::string pin;  // 64 lower-case hex digits
    std::string token;
};

// The one-line form above.
std::string format_node_address(const NodeAddress& address);
// Reads the one-line form (surrounding white space ignored). Throws std::invalid_argument
// saying what is wrong, never quoting the token.
NodeAddress parse_node_address(std::string_view text);

// Whether `text` can be an access token: 16 to 256 characters of the URL-safe base64 or
// lower-case base32 alphabets, nothing that would need escaping in a URL or a header.
bool is_access_token_text(std::string_view text);
// A new access token: 32 random bytes in lower-case base32 (52 characters).
std::string make_access_token();

// What a client of a node directory needs: the URL, and for an https one the pinned
// certificate and the token.
struct NodeAccess {
    std::string url;
    std::shared_ptr<net::TlsClientContext> tls;  // null for http
    std::optional<std::string> token;            // sent as "Authorization: Bearer TOKEN"
};

// Reads node.url and, when it is an https URL, node.pin and private/node.token. Throws
// std::runtime_error naming the file that is missing or malformed (never its content).
NodeAccess read_node_access(const std::filesystem::path& node_directory);

// Whether the node directory points at a node on another machine (it has a node.pin).
bool is_connected_node_directory(const std::filesystem::path& node_directory);

}  // namespace cedar::grid
