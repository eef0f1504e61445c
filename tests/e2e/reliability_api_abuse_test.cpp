// Abuse of a real daemon's HTTP API over raw sockets: wrong and duplicate tokens, malformed
// HTTP, hostile paths, a body far over the limit, a thousand connections at once and a request
// trickled a byte at a time. Every such request is answered with a 4xx or its connection is
// dropped, nothing reaches the disk outside the folder, the daemon never buffers what it is
// sent, and a normal authorised request succeeds after each.
//
// The socket helpers block, with receive and send time limits as guards against a daemon that
// stops answering; no case measures time.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "daemon_process.h"
#include "process.h"
#include "support/node_suite.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// How far the daemon's peak memory may rise while a 100 MB body is refused: far below the body,
// which it must not hold.
constexpr long peak_growth_limit_kb = 50 * 1024;

// The connections to `port` on this machine that their server still holds: established, or
// closed by the client and waiting for the server to close its end (CLOSE_WAIT). Read from
// the kernel's table, so it sees what the daemon holds, whatever the daemon believes.
int held_server_connections(std::uint16_t port) {
    int held = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto local_port = std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16);
            if (local_port == port && (state == "01" || state == "08")) ++held;
        }
    }
    return held;
}

// A blocking TCP connection to the daemon, closed when it goes.
class Connection {
public:
    explicit Connection(std::uint16_t port, std::chrono::seconds guard = std::chrono::seconds(60)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        timeval limit{static_cast<time_t>(guard.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            int error = errno;
            ::close(fd_);
            throw std::runtime_error(fmt::format("connect failed: {}", std::strerror(error)));
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends everything; false once the daemon has closed or reset the connection.
    bool send(std::string_view data) {
        while (!data.empty()) {
            auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Everything the daemon sends until it closes the connection (or resets it, or the guard
    // runs out).
    std::string receive_all() {
        std::string received;
        char buffer[4096];
        for (;;) {
            auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return received;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // The head of the next answer (up to its blank line; what follows stays unread only when it
    // arrived in a later packet), or what arrived before the daemon closed the connection.
    std::string receive_head() {
        std::string received;
        char c;
        while (!received.ends_with("\r\n\r\n")) {
            auto n = ::recv(fd_, &c, 1, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return received;
            received += c;
        }
        return received;
    }

    // Half-closes our side, so the daemon sees the end of what we send.
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_ = -1;
};

// The status of the first answer in `received`, or 0 when the connection was dropped without
// one.
unsigned status_of(const std::string& received) {
    if (!received.starts_with("HTTP/1.1 ") || received.size() < 12) return 0;
    return static_cast<unsigned>(std::stoi(received.substr(9, 3)));
}

bool is_refusal(unsigned status) { return status == 0 || (status >= 400 && status < 500); }

class ApiAbuse : public cedar::testing::NodeSuite<> {
protected:
    static void SetUpTestSuite() {
        start_node();
        temp_ = new TempDir();
        daemon_ = new DaemonProcess(*temp_ / "config");
        fs::create_directories(folder_dir());
        fs::create_directories(outside_dir());
        auto init = cedar({"init", "-l", "tcp:0", "-n", node_->node_dir().string()});
        ASSERT_EQ(init.status, 0) << init.out << init.err;
        daemon_->start();
        auto added = cedar({"add", "-n", folder_name, "-A", "alice", "--disable-scanning", folder_dir().string()});
        ASSERT_EQ(added.status, 0) << added.out << added.err;
        auto endpoint = read_file_text(daemon_->config_dir() / "api_client_endpoint");
        port_ = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
        token_ = read_file_text(daemon_->config_dir() / "api_token");
    }
    static void TearDownTestSuite() {
        if (daemon_->running()) {
            EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
        }
        delete daemon_;
        delete temp_;
        node_.reset();
    }

    static ProcessResult cedar(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--config", (*temp_ / "config").string()});
        return run_process(cedar_folder_program(), arguments);
    }

    static fs::path folder_dir() { return *temp_ / "folder"; }
    static fs::path outside_dir() { return *temp_ / "outside"; }

    // Sends `raw` on a fresh connection, ends our side, and returns the first answer's status
    // (0 when the daemon dropped the connection without answering).
    static unsigned exchange(const std::string& raw) {
        Connection connection(port_);
        connection.send(raw);
        connection.finish_sending();
        return status_of(connection.receive_all());
    }

    static std::string authorised(const std::string& method, const std::string& target,
                                  const std::string& more_headers = "", const std::string& body = "") {
        return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n{}"
                           "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                           method, target, token_, more_headers, body.size(), body);
    }

    // The daemon still serves its user: a normal authorised request gets its folder list.
    static void expect_still_serving() {
        ASSERT_TRUE(daemon_->running());
        Connection connection(port_);
        ASSERT_TRUE(connection.send(authorised("GET", "/v1/cedar-folder")));
        auto received = connection.receive_all();
        EXPECT_EQ(status_of(received), 200u) << received;
        EXPECT_NE(received.find("\"" + folder_name + "\""), std::string::npos) << received;
    }

    static TempDir* temp_;
    static DaemonProcess* daemon_;
    static std::uint16_t port_;
    static std::string token_;
};
TempDir* ApiAbuse::temp_ = nullptr;
DaemonProcess* ApiAbuse::daemon_ = nullptr;
std::uint16_t ApiAbuse::port_ = 0;
std::string ApiAbuse::token_;

TEST_F(ApiAbuse, bad_requests_are_refused_and_the_daemon_keeps_serving) {
    // The trickled request runs beside the other cases: the daemon must give up on it (its
    // head time limit is ten seconds) long before its last byte would arrive.
    std::string trickled = authorised("GET", "/v1/cedar-folder", "X-Padding: " + std::string(60, 'p') + "\r\n");
    std::optional<std::size_t> trickle_sent;
    std::string trickle_received;
    std::thread trickler([&] {
        Connection connection(port_);
        std::size_t sent = 0;
        while (sent < trickled.size() && connection.send(trickled.substr(sent, 1))) {
            ++sent;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        trickle_sent = sent;
        trickle_received = connection.receive_all();
    });

    const std::string head_end = "\r\n\r\n";
    const std::string right = "Authorization: Bearer " + token_ + "\r\n";
    struct Case {
        std::string what;
        std::string raw;
        std::optional<unsigned> status;  // the answer expected, when one is; else any 4xx or a drop
    };
    std::vector<Case> cases{
        {"no token", "GET /v1/cedar-folder HTTP/1.1\r\nHost: x\r\nConnection: close" + head_end, 401},
        {"a wrong token",
         "GET /v1/cedar-folder HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\nConnection: close" + head_end, 401},
        {"the token twice", "GET /v1/cedar-folder HTTP/1.1\r\nHost: x\r\n" + right + right + "Connection: close\r\n\r\n",
         401},
        {"the right token and a wrong one",
         "GET /v1/cedar-folder HTTP/1.1\r\nHost: x\r\n" + right + "Authorization: Bearer x\r\nConnection: close\r\n\r\n",
         401},
        {"the scheme word in lower case",
         "GET /v1/cedar-folder HTTP/1.1\r\nHost: x\r\nAuthorization: bearer " + token_ + "\r\nConnection: close\r\n\r\n",
         401},
        {"the token with a byte more",
         "GET /v1/cedar-folder HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ + "x\r\nConnection: close\r\n\r\n",
         401},
        {"a wrong token on the status stream",
         "GET /v1/status HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer no\r\n\r\n",
         401},
        {"a garbage request line", "HELLO THERE\r\n\r\n", std::nullopt},
        {"binary garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s + head_end, std::nullopt},
        {"a header without a colon", "GET /v1/cedar-folder HTTP/1.1\r\nHost x\r\n" + right + "\r\n", std::nullopt},
        {"a header name with a space", "GET /v1/cedar-folder HTTP/1.1\r\nBad Name: x\r\n" + right + "\r\n",
         std::nullopt},
        {"a NUL byte in the request line", "GET /v1/cedar\0folder HTTP/1.1\r\n"s + right + "\r\n",
         std::nullopt},
        {"a chunk size that is not hexadecimal",
         "POST /v1/cedar-folder HTTP/1.1\r\nHost: x\r\n" + right +
             "Transfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\n0\r\n\r\n",
         std::nullopt},
        {"a chunk longer than it said",
         "POST /v1/cedar-folder HTTP/1.1\r\nHost: x\r\n" + right +
             "Transfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n",
         std::nullopt},
        {"a chunk size beyond 64 bits",
         "POST /v1/cedar-folder HTTP/1.1\r\nHost: x\r\n" + right +
             "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\nabc\r\n0\r\n\r\n",
         std::nullopt},
        {"both a length and chunks",
         "POST /v1/cedar-folder HTTP/1.1\r\nHost: x\r\n" + right +
             "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         std::nullopt},
        {"a negative length", "POST /v1/cedar-folder HTTP/1.1\r\nHost: x\r\n" + right + "Content-Length: -5\r\n\r\n",
         std::nullopt},
        {"an oversize header",
         "GET /v1/cedar-folder HTTP/1.1\r\nHost: x\r\n" + right + "X-Big: " + std::string(64 * 1024, 'b') + "\r\n\r\n",
         431},
        {"a length of 100 MB declared",
         "POST /v1/cedar-folder HTTP/1.1\r\nHost: x\r\n" + right + "Content-Length: 104857600\r\n\r\n", 413},
        {"a number too large for any integer or double",
         authorised("POST", "/v1/cedar-folder", "", R"({"name": "n", "poll_interval": 1e400})"), 400},
        {"a body nested a hundred thousand deep",
         authorised("POST", "/v1/cedar-folder", "", std::string(100'000, '[') + std::string(100'000, ']')), 400},
        {"'..' in the path", authorised("GET", "/v1/../v1/cedar-folder"), std::nullopt},
        {"'..' as a folder", authorised("GET", "/v1/cedar-folder/../participants"), std::nullopt},
        {"%2e%2e as a folder", authorised("GET", "/v1/cedar-folder/%2e%2e/participants"), 404},
        {"%2f in a folder name", authorised("GET", "/v1/cedar-folder/..%2f..%2fetc/participants"), 404},
        {"%00 in a folder name", authorised("GET", "/v1/cedar-folder/shared%00/participants"), 404},
        {"a broken percent-escape", authorised("GET", "/v1/cedar-folder/%zz/participants"), std::nullopt},
        {"a snapshot path with '..'",
         authorised("POST", "/v1/cedar-folder/shared/snapshot?path=..%2Foutside%2Fx"), 406},
        {"a snapshot path that is absolute",
         authorised("POST", "/v1/cedar-folder/shared/snapshot?path=%2Fetc%2Fpasswd"), 406},
        {"a snapshot path with %2e%2e",
         authorised("POST", "/v1/cedar-folder/shared/snapshot?path=%2e%2e%2f%2e%2e%2fx"), 406},
        {"a snapshot path with NUL", authorised("POST", "/v1/cedar-folder/shared/snapshot?path=a%00b"), 400},
        {"'../' before a folder's name",
         authorised("DELETE", "/v1/cedar-folder/..%2Fshared", "", "{}"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto status = exchange(c.raw);
        if (c.status) {
            EXPECT_EQ(status, *c.status);
        } else {
            EXPECT_TRUE(is_refusal(status)) << status;
        }
        expect_still_serving();
    }

    trickler.join();
    ASSERT_TRUE(trickle_sent.has_value());
    EXPECT_LT(*trickle_sent, trickled.size()) << "the daemon waited for the whole trickled request";
    EXPECT_TRUE(is_refusal(status_of(trickle_received))) << trickle_received;
    expect_still_serving();

    EXPECT_TRUE(fs::is_empty(outside_dir()));
}

TEST_F(ApiAbuse, a_body_of_100_MB_is_refused_without_being_held) {
    // Memory is judged by how far the peak rises from here: the daemon's own size differs
    // between builds (several times larger under the sanitizers), a held body would not.
    const auto peak_before = peak_memory_kb(daemon_->pid());
    ASSERT_GT(peak_before, 0);
    // Chunked, so no length warns the daemon: it must stop reading once the body passes its
    // limit rather than collect it.
    Connection connection(port_);
    std::string head = "POST /v1/cedar-folder HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(connection.send(head));
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, '['));
    std::size_t sent = 0;
    while (sent < 100 && connection.send(chunk)) ++sent;
    if (sent == 100) connection.send("0\r\n\r\n");
    connection.finish_sending();
    auto status = status_of(connection.receive_all());
    EXPECT_TRUE(status == 0 || status == 413) << status;
    EXPECT_LT(sent, 100u) << "the daemon read the whole body";

    // Unauthorised, with a declared length: refused before any of it is read.
    Connection unauthorised(port_);
    ASSERT_TRUE(unauthorised.send("POST /v1/cedar-folder HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n"));
    std::string megabyte(1 << 20, 'x');
    for (int i = 0; i < 100 && unauthorised.send(megabyte); ++i) {
    }
    EXPECT_TRUE(is_refusal(status_of(unauthorised.receive_all())));

    expect_still_serving();
    EXPECT_LT(peak_memory_kb(daemon_->pid()) - peak_before, peak_growth_limit_kb);
}

TEST_F(ApiAbuse, connections_kept_open_without_the_token_leave_room_for_the_token_holder) {
    // More connections than the daemon serves at once (128): silent ones, then ones that each
    // sent a request without the token, got its 401 and stay open as a keep-alive client's
    // would.
    constexpr int count = 140;
    std::vector<std::unique_ptr<Connection>> silent;
    for (int i = 0; i < count; ++i) {
        silent.push_back(std::make_unique<Connection>(port_));
    }
    // Each refusal comes within the same guard as the holder's answer below: a daemon that let
    // the silent connections fill its places would leave these unanswered for a minute.
    std::vector<std::unique_ptr<Connection>> refused;
    for (int i = 0; i < count; ++i) {
        auto connection = std::make_unique<Connection>(port_, std::chrono::seconds(30));
        ASSERT_TRUE(connection->send("GET /v1/cedar-folder HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto head = connection->receive_head();
        ASSERT_EQ(status_of(head), 401u) << i << ": " << head;
        refused.push_back(std::move(connection));
    }

    // With all of them still open, the token holder's request is answered. Its guard is well
    // below the minute a kept-alive connection may stay idle, which is how long the holder
    // would otherwise wait for a place.
    Connection holder(port_, std::chrono::seconds(30));
    ASSERT_TRUE(holder.send(authorised("GET", "/v1/cedar-folder")));
    auto received = holder.receive_all();
    EXPECT_EQ(status_of(received), 200u) << received;
    EXPECT_NE(received.find("\"" + folder_name + "\""), std::string::npos) << received;

    // The daemon closed each refused connection after its answer, keeping none of them idle.
    for (auto& connection : refused) {
        EXPECT_EQ(connection->receive_all(), "");
    }
}

TEST_F(ApiAbuse, a_thousand_connections_at_once_are_served_or_refused) {
    // A connection is untrusted until its request shows the token, and the daemon keeps only a
    // few untrusted ones idle: most of these, silent until all are open, are closed to make
    // room for the next before their request arrives (a drop). Every one is answered or
    // dropped, and the last ones are answered.
    constexpr int count = 1000;
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < count; ++i) {
        connections.push_back(std::make_unique<Connection>(port_));
    }
    for (auto& connection : connections) {
        if (connection->send(authorised("GET", "/v1/cedar-folder"))) connection->finish_sending();
    }
    std::vector<unsigned> statuses;
    for (auto& connection : connections) {
        auto status = status_of(connection->receive_all());
        EXPECT_TRUE(status == 200 || is_refusal(status)) << status;
        statuses.push_back(status);
    }
    EXPECT_EQ(statuses.back(), 200u) << "the newest connection keeps its place";
    connections.clear();
    expect_still_serving();

    // A thousand silent connections, then all closed at once: the daemon lets go of every one.
    // A daemon that noticed no close would hold them until their minute of idleness is up,
    // far beyond the guard.
    for (int i = 0; i < count; ++i) {
        connections.push_back(std::make_unique<Connection>(port_));
    }
    ASSERT_TRUE(daemon_->running());
    connections.clear();
    EXPECT_TRUE(wait_for([&] { return held_server_connections(port_) == 0; }, std::chrono::seconds(30)))
        << held_server_connections(port_) << " still held";
    expect_still_serving();
}

}  // namespace
}  // namespace cedar::testing
