// Endpoint strings: where the HTTP API listens ("server" strings, stored as `api_endpoint`) and
// how command-line tools reach it ("client" strings, stored as `api_client_endpoint` and
// written to the file of the same name).
//
// Grammar: fields separated by ":"; a backslash makes the next character literal ("\:" is a
// colon inside a field). A field holding an unescaped "=" is a keyword argument (key before
// the first "=", value after it); other fields are positional, the first being the type.
//
//   server: "tcp:{port}[:interface={address}]"   "unix:{path}"
//   client: "tcp:{host}:{port}"                  "unix:{path}"
//
// Every failure here is a std::invalid_argument (a value error) and happens before anything is
// written by the caller.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cedar::config {

struct EndpointDescription {
    std::string type;
    std::vector<std::string> args;  // positional arguments after the type
    std::vector<std::pair<std::string, std::string>> kwargs;

    std::optional<std::string> kwarg(std::string_view key) const;
};

// Splits and unescapes. Throws std::invalid_argument for a string without a type or ending in
// a lone backslash.
EndpointDescription parse_endpoint_string(std::string_view text);

// Escapes "\", ":" and "=" so that the text reads back as one positional field.
std::string escape_endpoint_field(std::string_view text);

struct ServerEndpoint {
    enum class Kind { tcp, unix_socket };
    Kind kind = Kind::tcp;
    std::optional<std::string> interface;  // tcp: the address to listen on; absent or empty = all
    std::uint16_t port = 0;                // tcp: 0 means any free port
    std::string path;                      // unix_socket
};

struct ClientEndpoint {
    enum class Kind { tcp, unix_socket };
    Kind kind = Kind::tcp;
    std::string host;  // tcp
    std::uint16_t port = 0;
    std::string path;  // unix_socket
};

// Parse and validate; std::invalid_argument when the string is not an acceptable endpoint.
ServerEndpoint parse_server_endpoint(std::string_view text);
ClientEndpoint parse_client_endpoint(std::string_view text);
inline void validate_server_endpoint(std::string_view text) { parse_server_endpoint(text); }
inline void validate_client_endpoint(std::string_view text) { parse_client_endpoint(text); }

class CannotConvertEndpointError : public std::invalid_argument {
public:
    explicit CannotConvertEndpointError(std::string_view type);
};

// The client string that reaches a server listening on `server`: "tcp:{interface or
// 127.0.0.1}:{port as written}" or "unix:{path}". Null for "tcp" with port 0 however written
// ("0", "00"): the real port is known only after listening (see client_endpoint_from_address).
// Other types throw CannotConvertEndpointError "Cannot covert server endpoint of type '{type}' to client".
std::optional<std::string> server_endpoint_str_to_client(std::string_view server);

// "tcp:{host}:{port}" for an IPv4 or IPv6 address (the IPv6 loopback on 8080 gives
// "tcp:\:\:1:8080"); null for any other kind of address (a UNIX socket, say).
std::optional<std::string> client_endpoint_from_address(const boost::asio::ip::tcp::endpoint& address);
std::optional<std::string> client_endpoint_from_address(
    const boost::asio::generic::stream_protocol::endpoint& address);

// The base URL ("http://127.0.0.1:8080") of an HTTP server listening on a "tcp" or "ssl"
// server string. The string is split at every ":" without escapes; "interface" absent or
// "0.0.0.0" gives 127.0.0.1. Other types throw std::invalid_argument.
std::string endpoint_description_to_http_api_root(std::string_view server);

}  // namespace cedar::config
