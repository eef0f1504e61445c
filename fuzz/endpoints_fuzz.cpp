// libFuzzer target for endpoint strings (configuration values, command-line options and the
// api_client_endpoint file). Every function that reads one either refuses it with
// std::invalid_argument (and nothing else) or gives a result that reads back the same:
//
//   parse_endpoint_string: the fields, escaped again with escape_endpoint_field and joined,
//                          parse to the same description;
//   server strings:        a valid one converts to null (any free port) or to a client string
//                          that is valid and reaches the same address, port and path;
//   client strings:        a valid one, written back as "tcp:{host}:{port}" or "unix:{path}",
//                          parses to the same endpoint.
//
// Build and run with fuzz/run.sh endpoints (see there for longer runs).
#include "config/endpoints.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace cedar::config;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "endpoints fuzz: %s\n", what);
        std::abort();
    }
}

// Runs `parse`; a refusal must be a value error and gives nothing.
template <typename Parse>
auto parsed_or_refused(Parse parse) -> std::optional<decltype(parse())> {
    try {
        return parse();
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

std::string format_description(const EndpointDescription& d) {
    std::string text = escape_endpoint_field(d.type);
    for (const auto& arg : d.args) {
        text += ':' + escape_endpoint_field(arg);
    }
    for (const auto& [key, value] : d.kwargs) {
        text += ':' + escape_endpoint_field(key) + '=' + escape_endpoint_field(value);
    }
    return text;
}

std::string format_client(const ClientEndpoint& endpoint) {
    if (endpoint.kind == ClientEndpoint::Kind::unix_socket) {
        return "unix:" + escape_endpoint_field(endpoint.path);
    }
    return "tcp:" + escape_endpoint_field(endpoint.host) + ':' + std::to_string(endpoint.port);
}

void check_description(std::string_view text) {
    const auto d = parsed_or_refused([&] { return parse_endpoint_string(text); });
    if (!d) return;
    check(!d->type.empty(), "an endpoint without a type was accepted");
    const auto again = parse_endpoint_string(format_description(*d));
    check(again.type == d->type && again.args == d->args && again.kwargs == d->kwargs,
          "escaped fields parse to another description");
}

void check_server(std::string_view text) {
    const auto server = parsed_or_refused([&] { return parse_server_endpoint(text); });
    const auto converted = parsed_or_refused([&] { return server_endpoint_str_to_client(text); });
    parsed_or_refused([&] { return endpoint_description_to_http_api_root(text); });
    if (!server) return;
    check(converted.has_value(), "a valid server string does not convert to a client string");
    if (server->kind == ServerEndpoint::Kind::tcp && server->port == 0) {
        check(!*converted, "a server on any free port converts to a client string");
        return;
    }
    check(converted->has_value(), "a server on a fixed port converts to nothing");
    const auto client = parsed_or_refused([&] { return parse_client_endpoint(**converted); });
    check(client.has_value(), "a valid server string converts to an invalid client string");
    if (server->kind == ServerEndpoint::Kind::unix_socket) {
        check(client->kind == ClientEndpoint::Kind::unix_socket && client->path == server->path,
              "the client string names another socket");
    } else {
        const auto host = server->interface && !server->interface->empty() ? *server->interface : "127.0.0.1";
        check(client->kind == ClientEndpoint::Kind::tcp && client->host == host && client->port == server->port,
              "the client string reaches another address");
    }
}

void check_client(std::string_view text) {
    const auto client = parsed_or_refused([&] { return parse_client_endpoint(text); });
    if (!client) return;
    const auto again = parse_client_endpoint(format_client(*client));
    check(again.kind == client->kind && again.host == client->host && again.port == client->port &&
              again.path == client->path,
          "a client endpoint written back parses to another endpoint");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_description(text);
    check_server(text);
    check_client(text);
    return 0;
}
