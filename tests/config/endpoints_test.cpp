/*
 * Tests the handling of endpoint strings, which consist of a type followed by colon-separated
 * fields, with a backslash to escape special characters. The lowest level splits a string into
 * positional and keyword fields, and the server and client parsers then apply their own rules to
 * the result. The remaining tests turn a server string, a socket address or an endpoint
 * description into something a client can connect to. No socket is opened.
 */
#include "config/endpoints.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace cedar::config {
namespace {

TEST(EndpointString, fields_escapes_and_keywords) {
    // An unescaped colon ends a field, and the first unescaped "=" makes it a keyword. So "x=a=b"
    // is x with the value "a=b", while "\=c" stays positional as "=c", even after keyword fields.
    auto d = parse_endpoint_string(R"(tcp:8080:interface=\:\:1:x=a=b:\=c)");
    EXPECT_EQ(d.type, "tcp");
    EXPECT_EQ(d.args, (std::vector<std::string>{"8080", "=c"}));
    EXPECT_EQ(d.kwarg("interface"), "::1");
    EXPECT_EQ(d.kwarg("x"), "a=b");
    EXPECT_EQ(d.kwarg("missing"), std::nullopt);
}

TEST(EndpointString, validation) {
    struct Case {
        std::string_view text;
        bool server_ok;
        bool client_ok;
    };
    // A TCP server string starts with the port, whereas a client string has the host and then the
    // port, so no TCP string suits both. An empty interface is accepted but an empty host, port or
    // path is not. 65536 is one above the largest port, and the last text ends in a backslash with
    // nothing to escape.
    const Case cases[] = {
        {"tcp:4321", true, false},
        {"tcp:0", true, false},
        {"tcp:4321:interface=10.0.0.1", true, false},
        {R"(tcp:4321:interface=\:\:1)", true, false},
        {"tcp:4321:interface=", true, false},
        {"tcp:4321:interface=not-an-address", false, false},
        {"tcp:65536", false, false},
        {"tcp:http", false, false},
        {"tcp:", false, false},
        {"tcp:4321:backlog=5", false, false},
        {"tcp:localhost:4321", false, true},
        {R"(tcp:\:\:1:8080)", false, true},
        {"tcp::4321", false, false},
        {"unix:/run/x.sock", true, true},
        {"unix:", false, false},
        {"ssl:443", false, false},
        {"", false, false},
        {"interface=1.2.3.4", false, false},
        {"tcp:4321\\", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.server_ok) {
            EXPECT_NO_THROW(validate_server_endpoint(c.text));
        } else {
            EXPECT_THROW(validate_server_endpoint(c.text), std::invalid_argument);
        }
        if (c.client_ok) {
            EXPECT_NO_THROW(validate_client_endpoint(c.text));
        } else {
            EXPECT_THROW(validate_client_endpoint(c.text), std::invalid_argument);
        }
    }
}

TEST(EndpointString, parsed_forms) {
    auto server = parse_server_endpoint(R"(tcp:80:interface=\:\:1)");
    EXPECT_EQ(server.kind, ServerEndpoint::Kind::tcp);
    EXPECT_EQ(server.port, 80);
    EXPECT_EQ(server.interface, "::1");
    // This is an ordinary literal, so the parser sees a single backslash, which it removes from
    // the path.
    EXPECT_EQ(parse_server_endpoint("unix:/a\\:b").path, "/a:b");

    auto client = parse_client_endpoint(R"(tcp:\:\:1:8080)");
    EXPECT_EQ(client.kind, ClientEndpoint::Kind::tcp);
    EXPECT_EQ(client.host, "::1");
    EXPECT_EQ(client.port, 8080);
    EXPECT_EQ(parse_client_endpoint("unix:/run/x.sock").kind, ClientEndpoint::Kind::unix_socket);
}

TEST(EndpointString, server_to_client) {
    // A missing or empty interface becomes 127.0.0.1. The port is copied as written, so "010"
    // stays "010", and colons in an IPv6 address are escaped again.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"tcp:4321", "tcp:127.0.0.1:4321"},
        {"tcp:4321:interface=10.0.0.1", "tcp:10.0.0.1:4321"},
        {"tcp:4321:interface=0.0.0.0", "tcp:0.0.0.0:4321"},
        {"tcp:4321:interface=", "tcp:127.0.0.1:4321"},
        {R"(tcp:4321:interface=\:\:1)", R"(tcp:\:\:1:4321)"},
        {"tcp:0", std::nullopt},
        // Port 0 however written: the real port is known only after listening.
        {"tcp:00", std::nullopt},
        {"tcp:000:interface=10.0.0.1", std::nullopt},
        {"tcp:010", "tcp:127.0.0.1:010"},
        {"unix:/run/x.sock", "unix:/run/x.sock"},
        {R"(unix:/run/a\:b.sock)", R"(unix:/run/a\:b.sock)"},
        // Characters that the grammar treats specially survive the trip.
        {R"(unix:/run/a\\b\=c.sock)", R"(unix:/run/a\\b\=c.sock)"},
    };
    for (const auto& [server, client] : cases) {
        SCOPED_TRACE(server);
        auto converted = server_endpoint_str_to_client(server);
        EXPECT_EQ(converted, client);
        if (converted) {
            // Parsing the result also proves, for TCP, that it is a valid client string, because
            // the parser throws on a bad one.
            auto reparsed = parse_client_endpoint(*converted);
            auto original = parse_server_endpoint(server);
            if (reparsed.kind == ClientEndpoint::Kind::unix_socket) {
                EXPECT_EQ(reparsed.path, original.path);
            }
        }
    }
    // An unsupported type throws, unlike port 0, which gives nullopt.
    try {
        server_endpoint_str_to_client("ssl:443");
        FAIL() << "expected CannotConvertEndpointError";
    } catch (const CannotConvertEndpointError& e) {
        EXPECT_STREQ(e.what(), "Cannot covert server endpoint of type 'ssl' to client");
    }
}

TEST(EndpointString, client_from_address) {
    using boost::asio::ip::make_address;
    using boost::asio::ip::tcp;
    // The colons of the address must be escaped, or they would be read as field separators and the
    // port could not be told apart.
    EXPECT_EQ(client_endpoint_from_address(tcp::endpoint(make_address("::1"), 8080)), R"(tcp:\:\:1:8080)");
    EXPECT_EQ(client_endpoint_from_address(tcp::endpoint(make_address("127.0.0.1"), 55)), "tcp:127.0.0.1:55");

    // A generic endpoint does not show its protocol in its C++ type, so the function has to look
    // at the address family. TCP is converted; a local socket gives nullopt.
    boost::asio::generic::stream_protocol::endpoint generic(tcp::endpoint(make_address("10.1.2.3"), 99));
    EXPECT_EQ(client_endpoint_from_address(generic), "tcp:10.1.2.3:99");
    boost::asio::local::stream_protocol::endpoint local("/tmp/sock");
    EXPECT_EQ(client_endpoint_from_address(boost::asio::generic::stream_protocol::endpoint(local)), std::nullopt);
}

TEST(EndpointString, http_api_root) {
    EXPECT_EQ(endpoint_description_to_http_api_root("tcp:8080"), "http://127.0.0.1:8080");
    // The type is accepted in capitals, and the wildcard address, which names no particular host,
    // becomes the loopback address.
    EXPECT_EQ(endpoint_description_to_http_api_root("TCP:8080:interface=0.0.0.0"), "http://127.0.0.1:8080");
    EXPECT_EQ(endpoint_description_to_http_api_root("tcp:8080:interface=10.0.0.2"), "http://10.0.0.2:8080");
    // This function takes "ssl", giving https, and ignores the backlog field, although
    // validate_server_endpoint refuses both.
    EXPECT_EQ(endpoint_description_to_http_api_root("ssl:443:backlog=4"), "https://127.0.0.1:443");
    EXPECT_THROW(endpoint_description_to_http_api_root("unix:/x"), std::invalid_argument);
    EXPECT_THROW(endpoint_description_to_http_api_root("tcp:port"), std::invalid_argument);
}

}  // namespace
}  // namespace cedar::config
