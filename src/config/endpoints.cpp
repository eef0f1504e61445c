/*
 * Turns endpoint strings into checked structs, and server strings or bound addresses into text
 * that a client can use. parse_endpoint_string undoes the escapes and sorts the fields; the server
 * and client parsers then check type, argument count, keywords and values, in that order. Client
 * strings are built with escape_endpoint_field, so a host containing colons survives the next
 * parse. The HTTP root function stands apart: it splits the string itself and knows no escapes. No
 * state is kept between calls.
 */
#include "config/endpoints.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <sys/socket.h>
#include <fmt/format.h>

namespace cedar::config {

namespace {

std::uint16_t parse_port(std::string_view text, std::string_view endpoint) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts no sign or leading space and stops at the first non-digit, so the end
    // check is what rejects "80x". Parsing into a wider type lets 65536 be seen as too large
    // instead of wrapping to 0. Leading zeros pass: "0080" gives 80.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        throw std::invalid_argument(fmt::format("Invalid port '{}' in endpoint '{}'", text, endpoint));
    }
    return static_cast<std::uint16_t>(value);
}

// An empty allowed list rejects every keyword. A repeated keyword passes, and kwarg() then returns
// the first one.
void require_kwargs(const EndpointDescription& d, std::initializer_list<std::string_view> allowed,
                    std::string_view endpoint) {
    for (const auto& [key, value] : d.kwargs) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            throw std::invalid_argument(
                fmt::format("Unknown argument '{}' for a '{}' endpoint in '{}'", key, d.type, endpoint));
        }
    }
}

void require_args(const EndpointDescription& d, std::size_t count, std::string_view usage,
                  std::string_view endpoint) {
    // The type is not counted. The parsers index args only after this check has passed.
    if (d.args.size() != count) {
        throw std::invalid_argument(fmt::format("Invalid endpoint '{}': expected {}", endpoint, usage));
    }
}

std::string tcp_client(std::string_view host, std::string_view port) {
    return fmt::format("tcp:{}:{}", escape_endpoint_field(host), port);
}

}  // namespace

std::optional<std::string> EndpointDescription::kwarg(std::string_view key) const {
    for (const auto& [k, v] : kwargs) {
        if (k == key) return v;
    }
    return std::nullopt;
}

EndpointDescription parse_endpoint_string(std::string_view text) {
    EndpointDescription d;
    std::vector<std::string> positional;
    std::string field;
    std::optional<std::size_t> equals;  // position of the first unescaped "=" in `field`
    auto finish_field = [&] {
        if (equals) {
            // Both halves are already unescaped, and only the first "=" splits: "a=b=c" gives key
            // "a" and value "b=c".
            d.kwargs.emplace_back(field.substr(0, *equals), field.substr(*equals + 1));
        } else {
            // Empty fields are kept, so "tcp:" has one empty argument while "tcp" has none.
            positional.push_back(field);
        }
        field.clear();
        equals.reset();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            if (++i == text.size()) {
                throw std::invalid_argument(fmt::format("Endpoint '{}' ends in an unfinished escape", text));
            }
            // Appended without looking at what it is, so an escaped ":" does not end the field and
            // an escaped "=" does not make it a keyword.
            field += text[i];
        } else if (c == ':') {
            finish_field();
        } else {
            // The position counts unescaped characters, since it indexes `field` and not `text`.
            // For "interface=::1" typed with escaped colons it is 9, the length of the key.
            if (c == '=' && !equals) equals = field.size();
            field += c;
        }
    }
    // The last field has no ":" after it. For empty input this adds one empty positional field,
    // which the next check rejects.
    finish_field();
    if (positional.empty() || positional.front().empty()) {
        throw std::invalid_argument(fmt::format("Endpoint '{}' names no type", text));
    }
    d.type = positional.front();
    d.args.assign(positional.begin() + 1, positional.end());
    return d;
}

std::string escape_endpoint_field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == ':' || c == '=') out += '\\';
        out += c;
    }
    return out;
}

ServerEndpoint parse_server_endpoint(std::string_view text) {
    auto d = parse_endpoint_string(text);
    ServerEndpoint endpoint;
    if (d.type == "tcp") {
        require_args(d, 1, "tcp:{port}[:interface={address}]", text);
        require_kwargs(d, {"interface"}, text);
        endpoint.kind = ServerEndpoint::Kind::tcp;
        endpoint.port = parse_port(d.args[0], text);
        endpoint.interface = d.kwarg("interface");
        // An empty interface means the same as an absent one, so it skips the address check.
        if (endpoint.interface && !endpoint.interface->empty()) {
            boost::system::error_code ec;
            // Called only for its error code. Host names fail here, as only literal IPv4 or IPv6
            // addresses parse, and the error_code form lets the failure be reported as
            // std::invalid_argument.
            boost::asio::ip::make_address(*endpoint.interface, ec);
            if (ec) {
                throw std::invalid_argument(
                    fmt::format("Invalid interface '{}' in endpoint '{}'", *endpoint.interface, text));
            }
        }
    } else if (d.type == "unix") {
        require_args(d, 1, "unix:{path}", text);
        require_kwargs(d, {}, text);
        if (d.args[0].empty()) throw std::invalid_argument(fmt::format("Endpoint '{}' has an empty path", text));
        endpoint.kind = ServerEndpoint::Kind::unix_socket;
        endpoint.path = d.args[0];
    } else {
        throw std::invalid_argument(fmt::format("Unsupported server endpoint type '{}' in '{}'", d.type, text));
    }
    return endpoint;
}

ClientEndpoint parse_client_endpoint(std::string_view text) {
    auto d = parse_endpoint_string(text);
    ClientEndpoint endpoint;
    if (d.type == "tcp") {
        require_args(d, 2, "tcp:{host}:{port}", text);
        require_kwargs(d, {}, text);
        // Only emptiness is checked; the host may be a name or an address and is not resolved
        // here.
        if (d.args[0].empty()) throw std::invalid_argument(fmt::format("Endpoint '{}' has an empty host", text));
        endpoint.kind = ClientEndpoint::Kind::tcp;
        endpoint.host = d.args[0];
        endpoint.port = parse_port(d.args[1], text);
    } else if (d.type == "unix") {
        require_args(d, 1, "unix:{path}", text);
        require_kwargs(d, {}, text);
        if (d.args[0].empty()) throw std::invalid_argument(fmt::format("Endpoint '{}' has an empty path", text));
        endpoint.kind = ClientEndpoint::Kind::unix_socket;
        endpoint.path = d.args[0];
    } else {
        throw std::invalid_argument(fmt::format("Unsupported client endpoint type '{}' in '{}'", d.type, text));
    }
    return endpoint;
}

CannotConvertEndpointError::CannotConvertEndpointError(std::string_view type)
    : std::invalid_argument(fmt::format("Cannot covert server endpoint of type '{}' to client", type)) {}

// Works on the split fields alone and does not run the checks of parse_server_endpoint: the port
// text is copied unparsed and further fields are ignored.
std::optional<std::string> server_endpoint_str_to_client(std::string_view server) {
    auto d = parse_endpoint_string(server);
    if (d.type == "tcp") {
        if (d.args.empty()) throw std::invalid_argument(fmt::format("Endpoint '{}' has no port", server));
        const auto& port = d.args[0];
        // Any spelling of port 0 ("0", "00") listens on a free port that is known only once
        // bound; a client string for port 0 would reach nothing.
        if (!port.empty() && port.find_first_not_of('0') == std::string::npos) return std::nullopt;
        auto interface = d.kwarg("interface");
        return tcp_client(interface && !interface->empty() ? *interface : "127.0.0.1", port);
    }
    if (d.type == "unix") {
        if (d.args.empty()) throw std::invalid_argument(fmt::format("Endpoint '{}' has no path", server));
        return fmt::format("unix:{}", escape_endpoint_field(d.args[0]));
    }
    throw CannotConvertEndpointError(d.type);
}

std::optional<std::string> client_endpoint_from_address(const boost::asio::ip::tcp::endpoint& address) {
    return tcp_client(address.address().to_string(), std::to_string(address.port()));
}

std::optional<std::string> client_endpoint_from_address(
    const boost::asio::generic::stream_protocol::endpoint& address) {
    const auto* raw = address.data();
    if (raw->sa_family == AF_INET || raw->sa_family == AF_INET6) {
        boost::asio::ip::tcp::endpoint tcp;
        // The address family is copied along with the rest, which is how the TCP endpoint knows
        // whether it holds IPv4 or IPv6. The bound is the larger of the two address structures, so
        // the copy stays within the endpoint's storage.
        std::memcpy(tcp.data(), raw, std::min<std::size_t>(address.size(), sizeof(sockaddr_in6)));
        return client_endpoint_from_address(tcp);
    }
    return std::nullopt;
}

std::string endpoint_description_to_http_api_root(std::string_view server) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        auto colon = server.find(':', start);
        // When no colon is left, the count is huge and substr cuts it to the end of the string.
        fields.emplace_back(server.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // Case is ignored only in this function; the other parsers compare the type exactly.
    auto type = boost::algorithm::to_lower_copy(fields[0]);
    std::string scheme;
    if (type == "tcp") {
        scheme = "http";
    } else if (type == "ssl") {
        scheme = "https";
    } else {
        throw std::invalid_argument(fmt::format("Unknown endpoint type '{}'", fields[0]));
    }
    if (fields.size() < 2) throw std::invalid_argument(fmt::format("Endpoint '{}' has no port", server));
    // The URL gets the parsed number, so "0080" appears as 80.
    auto port = parse_port(fields[1], server);
    std::string host = "127.0.0.1";
    for (std::size_t i = 2; i < fields.size(); ++i) {
        auto equals = fields[i].find('=');
        if (equals == std::string::npos) {
            throw std::invalid_argument(fmt::format("Endpoint argument '{}' is not key=value", fields[i]));
        }
        // The last "interface" wins here, unlike in kwarg(). Other keywords are accepted and
        // ignored.
        if (fields[i].substr(0, equals) == "interface") host = fields[i].substr(equals + 1);
    }
    // The wildcard address is one to listen on, not to connect to, so loopback takes its place.
    if (host == "0.0.0.0") host = "127.0.0.1";
    return fmt::format("{}://{}:{}", scheme, host, port);
}

}  // namespace cedar::config
