// A cedar-grove node's listener for other machines, on 127.0.0.2 (a loopback address that is
// not 127.0.0.1, so the node serves it through TLS as it would any network address): the
// token it asks of every request, and the commands that hand its address to another device
// (address, connect, new-token) and refuse what they should.
#include "config/temp_dir.h"
#include "grid/grove_client.h"
#include "grid/grove_config.h"
#include "grid/node_access.h"
#include "net/http_client.h"
#include "net/tls.h"
#include "support/grove_process.h"
#include "support/loop.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace cedar::grove {
namespace {

using testing::GroveProcess;
using testing::run;

// What one run of the program left behind: its exit code and everything it printed.
struct CommandResult {
    // Stays -1 when the command did not exit by itself, for example when a signal ended it, so -1
    // is never a code the program returned.
    int status = -1;
    std::string output;  // standard output and error together
};

CommandResult grove(const std::vector<std::string>& arguments) {
    std::string command = "'" + GroveProcess::binary() + "'";
    for (const auto& argument : arguments) {
        command += " '" + argument + "'";
    }
    // The pipe carries standard output only, so error messages have to be redirected into it for
    // the tests to find them.
    command += " 2>&1";
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    char chunk[4096];
    // Reads until fread returns 0 at the end of the output. The pipe is drained before pclose,
    // since a program with more to print could not finish normally if its reader went away.
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) {
        result.output.append(chunk, n);
    }
    int status = ::pclose(pipe);
    // pclose returns a wait status, not the exit code, so the code has to be taken out with the
    // macros.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Gives the whole file byte for byte. A file that is missing or cannot be opened gives an empty
// string, not an error.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes off line ends at the end only: "abc\r\n" becomes "abc", while spaces and inner line breaks
// stay.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// The mask keeps the nine read, write and execute bits, so set-user-id, set-group-id and sticky
// bits do not enter a comparison.
std::filesystem::perms permissions(const std::filesystem::path& path) { return std::filesystem::status(path).permissions() & std::filesystem::perms::all; }

// All tests of this fixture share one node process, while the io_context and the scratch directory
// are made anew for each test.
class NodeNetworkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Port 0 lets the system choose a free port, so the tests learn the real one from the
        // node.address.url file.
        node_ = std::make_unique<GroveProcess>(GroveProcess::Options{}, "[node]\nweb.listen = 127.0.0.2:0\n");
    }
    static void TearDownTestSuite() { node_.reset(); }

    // The node outlives each test, so it is reset here to keep one test's requests from showing up
    // in the next.
    void SetUp() override { node_->control(io_, "reset"); }

    static std::string address_url() { return trimmed(file_text(node_->node_dir() / "node.address.url")); }
    static std::string token() { return trimmed(file_text(node_->node_dir() / "private/access.token")); }
    // Computed from the certificate on disk, which makes it a separate check on the fingerprint
    // that the address command prints.
    static std::string pin() {
        return net::certificate_pin_of_pem(file_text(node_->node_dir() / "tls.crt"));
    }
    // The exit code is dropped: if the command fails, its error text is returned in place of an
    // address.
    static std::string address() { return trimmed(grove({"address", node_->node_dir().string()}).output); }

    net::HttpClient network_client() {
        auto url = address_url();  // https://127.0.0.2:PORT/
        auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        return net::HttpClient(io_.get_executor(), net::Endpoint::tcp("127.0.0.2", port), {}, {},
                               std::make_shared<net::TlsClientContext>(pin()));
    }

    asio::io_context io_;
    testing::TempDir scratch_;
    // Null until SetUpTestSuite has run and again after TearDownTestSuite, so the helpers above
    // work only inside a test.
    static inline std::unique_ptr<GroveProcess> node_;
};

TEST_F(NodeNetworkTest, every_request_there_needs_the_token_and_is_refused_unread_without_it) {
    EXPECT_TRUE(address_url().starts_with("https://127.0.0.2:")) << address_url();
    struct Case {
        std::string name;
        net::Headers headers;
        unsigned status;
    };
    // As long as the real token, so that it is the content and not the length that gets it
    // refused.
    const std::string wrong = std::string(token().size(), 'a');
    // Only the exact form, one Authorization header with the Bearer scheme, gets through. Sending
    // the right header twice counts as a refusal too.
    const std::vector<Case> cases = {
        {"no token", {}, 401},
        {"a wrong token", {{"Authorization", "Bearer " + wrong}}, 401},
        {"the token without its scheme", {{"Authorization", token()}}, 401},
        {"the token twice", {{"Authorization", "Bearer " + token()}, {"Authorization", "Bearer " + token()}}, 401},
        {"the token", {{"Authorization", "Bearer " + token()}}, 201},
    };
    // With a body of 1 MiB the refusal may arrive while the client is still sending, and the
    // client must still report the 401.
    const std::string content(1024 * 1024, 'c');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node_->control(io_, "reset");
        auto client = network_client();
        auto upload = run(io_, client.request({"PUT", "/uri", c.headers, content}));
        EXPECT_EQ(upload.status, c.status);
        auto requests = node_->requests(io_);
        if (c.status == 401) {
            EXPECT_EQ(upload.body, "");
            // The node itself never saw the request: it stored nothing and read no body.
            EXPECT_EQ(requests, nlohmann::json::array()) << requests.dump();
        } else {
            // Has to stop the test on failure, because the next line reads the first entry.
            ASSERT_EQ(requests.size(), 1u) << requests.dump();
            EXPECT_EQ(requests[0]["method"], "PUT");
        }
    }
    // The node's own machine still reaches it on the loopback listener without a token.
    net::HttpClient local(io_.get_executor(), node_->endpoint());
    EXPECT_EQ(run(io_, local.request({"GET", "/?t=json", {}, {}})).status, 200u);
}

TEST_F(NodeNetworkTest, address_and_connect_give_another_device_a_node_directory_that_works) {
    auto line = address();
    std::smatch parts;
    // The whole line must match, with nothing before or after it. The groups are the URL, the 64
    // hex digits of the fingerprint and the token. They point into line, which must stay unchanged
    // while parts is in use.
    ASSERT_TRUE(std::regex_match(line, parts, std::regex("(https://127\\.0\\.0\\.2:[0-9]+/)#sha256=([0-9a-f]{64})&token=(.+)")))
        << line;
    EXPECT_EQ(parts[1].str(), address_url());
    EXPECT_EQ(parts[2].str(), pin());
    EXPECT_EQ(parts[3].str(), token());

    auto device = scratch_.path() / "device-node";
    auto connected = grove({"connect", device.string(), line});
    ASSERT_EQ(connected.status, 0) << connected.output;
    EXPECT_EQ(connected.output.find(token()), std::string::npos) << "connect shows the token";
    EXPECT_EQ(trimmed(file_text(device / "node.url")), address_url());
    // The file keeps the "sha256=" prefix, which pin() does not include.
    EXPECT_EQ(trimmed(file_text(device / "node.pin")), "sha256=" + pin());
    EXPECT_EQ(trimmed(file_text(device / "private/node.token")), token());
    EXPECT_EQ(permissions(device / "private/node.token"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(permissions(device / "private"), std::filesystem::perms::owner_all);
    EXPECT_EQ(grid::read_happy_shares(device), 1u);

    // The daemon's node client, made from the directory, goes through TLS with the token.
    auto client = grid::create_grove_client_for_directory(io_.get_executor(), device);
    auto cap = run(io_, client->create_immutable(std::string(200 * 1024, 'z')));
    EXPECT_EQ(run(io_, client->download_file(cap)), std::string(200 * 1024, 'z'));

    // The directory made by connect only refers to a node elsewhere, so there is nothing in it to
    // run.
    auto refused = grove({"run", device.string()});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.output.find("points at a node on another machine"), std::string::npos) << refused.output;
}

TEST_F(NodeNetworkTest, connect_says_what_is_wrong_with_an_address_and_makes_nothing) {
    auto line = address();
    // Keeps the part up to and including the final slash, so that each case can attach its own
    // fragment.
    auto url = line.substr(0, line.find('#'));
    // A well-formed fingerprint of a real but different certificate, so the address parses and the
    // failure comes from comparing certificates.
    auto other_pin = net::certificate_pin_of_pem(net::make_self_signed_identity("elsewhere").certificate_pem);
    struct Case {
        std::string name;
        std::string address;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"another certificate", url + "#sha256=" + other_pin + "&token=" + token(),
         "the node's certificate does not match the pinned fingerprint"},
        {"a wrong token", url + "#sha256=" + pin() + "&token=" + std::string(52, 'b'),
         "the node refused the access token"},
        {"no node there", "https://127.0.0.2:1/#sha256=" + pin() + "&token=" + token(), "cannot reach the node"},
        {"no fingerprint", url + "#token=" + token(), "certificate fingerprint"},
        {"plain http", "http" + url.substr(5) + "#sha256=" + pin() + "&token=" + token(), "https://HOST:PORT/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path serves every case, which works because a failed connect must leave nothing
        // in it.
        auto device = scratch_.path() / "device-node";
        auto result = grove({"connect", device.string(), c.address});
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find(token()), std::string::npos) << "an error shows the token";
        // A missing directory and an empty one both pass. The order matters, as is_empty throws
        // for a path that does not exist.
        EXPECT_FALSE(std::filesystem::exists(device) && !std::filesystem::is_empty(device));
    }
}

// A port of 127.0.0.2 that nothing listens on now.
std::uint16_t free_port() {
    asio::io_context io;
    // Binding to port 0 makes the system pick a port. It is released when probe is destroyed on
    // return, which lets the node bind it afterwards.
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    return probe.local_endpoint().port();
}

TEST(NodeNetworkProcess, a_new_token_replaces_the_old_one_at_the_next_start) {
    asio::io_context io;
    testing::TempDir scratch;
    // A fixed port, so that the address stays the same across the restart.
    GroveProcess node(GroveProcess::Options{}, fmt::format("[node]\nweb.listen = 127.0.0.2:{}\n", free_port()));
    auto old_token = trimmed(file_text(node.node_dir() / "private/access.token"));
    auto device = scratch.path() / "device-node";
    // The device is connected before the token changes, so its directory holds the old token from
    // here on.
    ASSERT_EQ(grove({"connect", device.string(), trimmed(grove({"address", node.node_dir().string()}).output)}).status,
              0);

    auto replaced = grove({"new-token", node.node_dir().string()});
    ASSERT_EQ(replaced.status, 0) << replaced.output;
    EXPECT_NE(replaced.output.find("next start"), std::string::npos) << replaced.output;
    auto new_token = trimmed(file_text(node.node_dir() / "private/access.token"));
    EXPECT_NE(new_token, old_token);
    EXPECT_EQ(permissions(node.node_dir() / "private/access.token"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(permissions(node.node_dir() / "private/tls.key"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The file already has the new token, but the command announced it for the next start, hence
    // the restart before the device tries again.
    node.stop();
    node.start();
    auto client = grid::create_grove_client_for_directory(io.get_executor(), device);
    // This particular exception shows that the device still reached the node and accepted its
    // certificate: the address and fingerprint remain good and only the token is out of date.
    EXPECT_THROW(run(io, client->get_welcome()), grid::AccessTokenRefused);
    auto again = scratch.path() / "device-again";
    ASSERT_EQ(grove({"connect", again.string(), trimmed(grove({"address", node.node_dir().string()}).output)}).status,
              0);
    auto renewed = grid::create_grove_client_for_directory(io.get_executor(), again);
    EXPECT_TRUE(run(io, renewed->get_welcome()).contains("servers"));
}

TEST(NodeNetworkProcess, set_listen_changes_the_listener_from_the_next_start) {
    GroveProcess node;
    auto dir = node.node_dir().string();
    // Without a web.listen setting there is no listener for other machines, and so no file with
    // its address.
    EXPECT_FALSE(std::filesystem::exists(node.node_dir() / "node.address.url"));
    // A node directory from before there were listeners for other machines gets its
    // certificate, key and token with its first listener.
    for (const auto* name : {"tls.crt", "private/tls.key", "private/access.token"}) {
        std::filesystem::remove(node.node_dir() / name);
    }
    // In turn: no port, a name instead of an IP address, an IPv6 address without brackets so that
    // its port cannot be told apart, and a port above 65535.
    for (const auto* bad : {"127.0.0.2", "localhost:80", "::1:80", "127.0.0.2:65536"}) {
        auto refused = grove({"set-listen", dir, bad});
        EXPECT_NE(refused.status, 0) << bad;
        EXPECT_NE(refused.output.find("Error:"), std::string::npos) << refused.output;
    }
    auto set = grove({"set-listen", dir, "127.0.0.2:0"});
    ASSERT_EQ(set.status, 0) << set.output;
    EXPECT_NE(set.output.find("next start"), std::string::npos) << set.output;
    // The key was removed above and the node has not restarted yet, so this file was written by
    // set-listen itself.
    EXPECT_EQ(permissions(node.node_dir() / "private/tls.key"), std::filesystem::perms::owner_read |
                                                                    std::filesystem::perms::owner_write);
    node.stop();
    node.start();
    EXPECT_TRUE(trimmed(file_text(node.node_dir() / "node.address.url")).starts_with("https://127.0.0.2:"));
    EXPECT_EQ(grove({"address", dir}).status, 0);

    ASSERT_EQ(grove({"set-listen", dir, "none"}).status, 0);
    node.stop();
    node.start();
    // The file from the previous run must be gone, or it would go on naming a listener that no
    // longer exists.
    EXPECT_FALSE(std::filesystem::exists(node.node_dir() / "node.address.url"));
    EXPECT_NE(grove({"address", dir}).output.find("no network listener"), std::string::npos);
}

TEST(NodeNetworkProcess, on_127_0_0_1_the_listener_is_plain_http_with_the_token) {
    asio::io_context io;
    GroveProcess node(GroveProcess::Options{}, "[node]\nweb.listen = 127.0.0.1:0\n");
    auto url = trimmed(file_text(node.node_dir() / "node.address.url"));
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    // The node also has its usual local listener, which asks for no token. The ports must differ
    // for the 401 below to say anything about the configured one.
    ASSERT_NE(port, node.port());
    net::HttpClient client(io.get_executor(), net::Endpoint::tcp("127.0.0.1", port));
    EXPECT_EQ(run(io, client.request({"GET", "/?t=json", {}, {}})).status, 401u);
    auto token = trimmed(file_text(node.node_dir() / "private/access.token"));
    EXPECT_EQ(run(io, client.request({"GET", "/?t=json", {{"Authorization", "Bearer " + token}}, {}})).status, 200u);

    auto address = grove({"address", node.node_dir().string()});
    EXPECT_NE(address.status, 0);
    EXPECT_NE(address.output.find("loopback"), std::string::npos) << address.output;
}

}  // namespace
}  // namespace cedar::grove
