// Two machines on one host, each a network namespace of its own (support/netns.h): the node and
// the desk's daemon in the first, the node's TLS listener on its veth address; the laptop's
// daemon in the second, reaching the node only through that address, with the node directory
// `cedar-grove connect` made from the node's one-line address. They pair through a mailbox
// server on the first namespace's veth address with `invite` and `join`. Every command to a
// daemon runs in that daemon's namespace.
//
// A capture on the veth records everything the two machines say to each other; the tests check
// that what a listener on the path could read holds no capability, token or file content, and
// that strangers in the second namespace (no token, a wrong one, plain HTTP, stalled or a
// thousand handshakes) are refused or dropped while the node keeps serving both devices.
#include "common.h"
#include "config/global_config.h"
#include "daemon_process.h"
#include "probe_client.h"
#include "process.h"
#include "support/files.h"
#include "support/grove_process.h"
#include "support/loop.h"
#include "support/netns.h"
#include "support/packet_capture.h"
#include "support/reference_peers.h"
#include "two_daemons.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string folder = "Cedar";

// `cedar-grove address`: https://HOST:PORT/#sha256=HEX&token=TOKEN
struct NodeAddress {
    std::string line;
    std::string host;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string token;

    static NodeAddress parse(std::string line) {
        while (!line.empty() && line.back() == '\n') line.pop_back();
        NodeAddress address{line, {}, 0, {}, {}};
        const std::string scheme = "https://";
        auto host_end = line.find(':', scheme.size());
        auto port_end = line.find('/', host_end);
        auto pin_at = line.find("#sha256=");
        auto token_at = line.find("&token=");
        if (!line.starts_with(scheme) || host_end == std::string::npos || port_end == std::string::npos ||
            pin_at == std::string::npos || token_at == std::string::npos) {
            throw std::runtime_error("not a node address: " + line);
        }
        address.host = line.substr(scheme.size(), host_end - scheme.size());
        address.port = static_cast<std::uint16_t>(std::stoi(line.substr(host_end + 1, port_end - host_end - 1)));
        address.fingerprint = line.substr(pin_at + 8, token_at - pin_at - 8);
        address.token = line.substr(token_at + 7);
        return address;
    }

    // The same address with its port, fingerprint or token replaced.
    std::string with(std::uint16_t other_port, const std::string& other_fingerprint,
                     const std::string& other_token) const {
        return fmt::format("https://{}:{}/#sha256={}&token={}", host, other_port, other_fingerprint, other_token);
    }
};

// Another value of the same shape: every character moved to its neighbour in `alphabet`.
std::string altered(const std::string& text, const std::string& alphabet) {
    std::string other = text;
    for (auto& c : other) {
        auto at = alphabet.find(c);
        c = at == std::string::npos ? c : alphabet[(at + 1) % alphabet.size()];
    }
    return other;
}

ProcessResult grove(const Namespace& where, std::vector<std::string> arguments) {
    return where.in([&] { return run_process(GroveProcess::binary(), arguments); });
}

// One machine's device: a configuration, a synchronised directory and the daemon, all used
// inside the machine's namespace.
struct Machine {
    Machine(const Namespace& where, const fs::path& root, std::string name)
        : where(where), name(std::move(name)), config(root / (this->name + "-config")), local(root / this->name),
          daemon(config) {
        fs::create_directories(local);
    }

    ProcessResult cedar(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"--config", config.string()});
        return where.in([&] { return run_process(cedar_folder_program(), arguments); });
    }

    Json call(const std::function<asio::awaitable<Json>(cli::CedarFolderClient&)>& work) const {
        return where.in([&] {
            asio::io_context io;
            auto client = daemon.client(io);
            return run(io, work(client));
        });
    }

    void start() {
        where.in([&] { daemon.start(); });
    }
    void scan() const {
        call([](cli::CedarFolderClient& c) { return c.scan_folder_local(folder); });
    }
    void poll() const {
        call([](cli::CedarFolderClient& c) { return c.poll_folder_remote(folder); });
    }
    Json conflicts() const {
        return call([](cli::CedarFolderClient& c) { return c.list_conflicts(folder); });
    }
    // The folder's capabilities this device holds: collective and personal.
    std::vector<std::string> capabilities() const {
        auto secrets = call([](cli::CedarFolderClient& c) { return c.list_folders(true); });
        return {secrets[folder]["collective_dircap"].get<std::string>(), secrets[folder]["upload_dircap"].get<std::string>()};
    }
    nlohmann::json status() const {
        return where.in([&] {
            asio::io_context io;
            return status_events(io, daemon);
        });
    }

    const Namespace& where;
    std::string name;
    fs::path config;
    fs::path local;
    DaemonProcess daemon;
};

// What of a capability would show in clear wherever it travels: the whole text, and each of
// its long parts (keys, hashes), which percent-encoding of the separators leaves intact.
std::vector<std::string> telltales(const std::string& capability) {
    std::vector<std::string> parts{capability};
    std::size_t at = 0;
    while (at <= capability.size()) {
        auto end = std::min(capability.find(':', at), capability.size());
        if (end - at >= 16) parts.push_back(capability.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// A file's content, long enough that finding it on the wire cannot be chance.
std::string private_text(const std::string& what) {
    return what + ", for the two devices' eyes only: " + std::string(64, '#');
}

class two_machines : public TwoNamespacesTest {
protected:
    void SetUp() override {
        TwoNamespacesTest::SetUp();
        if (IsSkipped()) return;
        capture_.emplace(first(), first().interface(), temp_ / "veth.pcap");
        first().in([&] {
            mailbox_.emplace(first().address());
            GroveProcess::Options options;
            options.listen = first().address() + ":0";
            node_.emplace(options);
        });
        auto printed = grove(first(), {"address", node_->node_dir().string()});
        ASSERT_EQ(printed.status, 0) << printed.err;
        address_ = NodeAddress::parse(printed.out);
        ASSERT_EQ(address_.host, first().address());
        ASSERT_EQ(node_->address_url(), fmt::format("https://{}:{}/", address_.host, address_.port));

        auto connected = grove(second(), {"connect", laptop_node_.string(), address_.line});
        ASSERT_EQ(connected.status, 0) << connected.out << connected.err;
        ASSERT_EQ(read_file_text(laptop_node_ / "node.url"), node_->address_url() + "\n");
        desk_.emplace(first(), temp_.path(), "desk");
        laptop_.emplace(second(), temp_.path(), "laptop");
        for (auto* device : {&desk(), &laptop()}) {
            auto node_dir = device == &desk() ? node_->node_dir() : laptop_node_;
            auto init = device->cedar({"init", "-l", "tcp:0", "-n", node_dir.string(), "-m", mailbox_->url()});
            ASSERT_EQ(init.status, 0) << init.out << init.err;
            config::load_global_configuration(device->config)->enable_feature("invites");
            device->start();
        }
        EXPECT_EQ(namespaces_->children_outside(), std::vector<pid_t>{});
    }

    // The desk makes the folder and invites the laptop, which joins with the code.
    void pair() {
        auto added = desk().cedar({"add", "-n", folder, "-A", "desk", desk().local.string()});
        ASSERT_EQ(added.status, 0) << added.out << added.err;
        auto inviting = first().in([&] {
            return std::make_unique<wormhole::testing::ChildProcess>(std::vector<std::string>{
                cedar_folder_program().string(), "--config", desk().config.string(), "invite", "--folder", folder,
                "laptop"});
        });
        ASSERT_TRUE(inviting->wait_for_output("to accept...", 60s)) << inviting->output();
        const std::string marker = "Secret invite code: ";
        auto output = inviting->output();
        auto at = output.find(marker) + marker.size();
        code_ = output.substr(at, output.find('\n', at) - at);
        auto joined =
            laptop().cedar({"join", code_, laptop().local.string(), "--name", folder, "--author", "laptop"});
        ASSERT_EQ(joined.status, 0) << joined.out << joined.err;
        ASSERT_EQ(inviting->wait_for_exit(60s), 0) << inviting->output();
    }

    // Scans `from` and polls `to` until `done` holds; false after a minute.
    bool sync_until(const Machine& from, const Machine& to, const std::function<bool()>& done) {
        return wait_for(
            [&] {
                from.scan();
                to.poll();
                return done();
            },
            60s);
    }

    void TearDown() override {
        for (auto* device : {&laptop_, &desk_}) {
            if (*device && (*device)->daemon.running()) {
                EXPECT_EQ((*device)->daemon.stop(), 0) << (*device)->daemon.log();
            }
        }
    }

    Machine& desk() { return *desk_; }
    Machine& laptop() { return *laptop_; }

    TempDir temp_;
    std::optional<PacketCapture> capture_;
    std::optional<wormhole::testing::MailboxServer> mailbox_;
    std::optional<GroveProcess> node_;
    NodeAddress address_;
    std::string code_;  // the invite code `pair` used
    fs::path laptop_node_ = temp_ / "laptop-node";
    std::optional<Machine> desk_;
    std::optional<Machine> laptop_;
};

// Waits until the server has closed each of `connections`; returns how many it answered with
// HTTP on the way, and how many are still open when `guard` has passed.
struct Dropped {
    std::size_t answered = 0;
    std::size_t still_open = 0;
};
Dropped wait_until_closed(std::vector<RawConnection>& connections, std::chrono::seconds guard) {
    Dropped result;
    std::vector<bool> closed(connections.size(), false);
    std::size_t open = connections.size();
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> waits;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (!closed[i]) {
                waits.push_back({connections[i].fd(), POLLIN, 0});
                which.push_back(i);
            }
        }
        if (::poll(waits.data(), waits.size(), 1000) <= 0) continue;
        for (std::size_t k = 0; k < waits.size(); ++k) {
            if (waits[k].revents == 0) continue;
            char buffer[4096];
            auto got = ::recv(waits[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                result.answered += std::string_view(buffer, static_cast<std::size_t>(got)).starts_with("HTTP/");
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                closed[which[k]] = true;
                --open;
            }
        }
    }
    result.still_open = open;
    return result;
}

TEST_F(two_machines, files_changes_deletions_and_conflicts_travel_both_ways_and_nothing_secret_crosses_in_clear) {
    ASSERT_NO_FATAL_FAILURE(pair());
    auto& desk = this->desk();
    auto& laptop = this->laptop();
    std::vector<std::string> contents;
    auto write = [&](const Machine& on, const std::string& name, const std::string& what) {
        contents.push_back(private_text(what));
        write_version(on.local / name, contents.back());
        return contents.back();
    };

    auto notes = write(desk, "notes.txt", "the desk's notes");
    ASSERT_TRUE(sync_until(desk, laptop, [&] { return content_of(laptop.local / "notes.txt") == notes; }))
        << laptop.daemon.log();
    auto plan = write(laptop, "plan.txt", "the laptop's plan");
    ASSERT_TRUE(sync_until(laptop, desk, [&] { return content_of(desk.local / "plan.txt") == plan; }))
        << desk.daemon.log();

    auto changed_plan = write(desk, "plan.txt", "the plan as the desk changed it");
    ASSERT_TRUE(sync_until(desk, laptop, [&] { return content_of(laptop.local / "plan.txt") == changed_plan; }));
    auto changed_notes = write(laptop, "notes.txt", "the notes as the laptop changed them");
    ASSERT_TRUE(sync_until(laptop, desk, [&] { return content_of(desk.local / "notes.txt") == changed_notes; }));

    fs::remove(desk.local / "notes.txt");
    ASSERT_TRUE(sync_until(desk, laptop, [&] { return !fs::exists(laptop.local / "notes.txt"); }))
        << desk.daemon.log() << laptop.daemon.log();
    fs::remove(laptop.local / "plan.txt");
    ASSERT_TRUE(sync_until(laptop, desk, [&] { return !fs::exists(desk.local / "plan.txt"); }))
        << laptop.daemon.log() << desk.daemon.log();

    // Both change a file neither has seen the other change: each keeps its own in place and
    // puts the other's beside it.
    auto first = write(desk, "shared.txt", "the first version");
    ASSERT_TRUE(sync_until(desk, laptop, [&] { return content_of(laptop.local / "shared.txt") == first; }));
    auto desk_edit = write(desk, "shared.txt", "the desk's edit");
    auto laptop_edit = write(laptop, "shared.txt", "the laptop's edit");
    desk.scan();
    laptop.scan();
    ASSERT_TRUE(wait_for(
        [&] {
            desk.poll();
            laptop.poll();
            return desk.conflicts() == Json{{"shared.txt", {"laptop"}}} &&
                   laptop.conflicts() == Json{{"shared.txt", {"desk"}}} &&
                   fs::exists(desk.local / "shared.txt.conflict-laptop") &&
                   fs::exists(laptop.local / "shared.txt.conflict-desk");
        },
        60s))
        << "desk: " << desk.conflicts().dump() << "\nlaptop: " << laptop.conflicts().dump();
    EXPECT_EQ(content_of(desk.local / "shared.txt"), desk_edit);
    EXPECT_EQ(content_of(desk.local / "shared.txt.conflict-laptop"), laptop_edit);
    EXPECT_EQ(content_of(laptop.local / "shared.txt"), laptop_edit);
    EXPECT_EQ(content_of(laptop.local / "shared.txt.conflict-desk"), desk_edit);

    // The wire. The secrets are those the test can read from both devices, the node and the
    // invite.
    std::vector<std::string> secrets = contents;
    for (const auto* device : {&desk, &laptop}) {
        for (const auto& capability : device->capabilities()) {
            auto parts = telltales(capability);
            secrets.insert(secrets.end(), parts.begin(), parts.end());
        }
    }
    secrets.push_back(address_.token);
    // The mailbox sees the code's number, never the whole code.
    secrets.push_back(code_);
    auto streams = capture_->streams();
    std::size_t to_node = 0;
    std::size_t from_node = 0;
    for (const auto& stream : streams) {
        if (stream.to_port == address_.port && stream.from.starts_with(second().address() + ":")) {
            to_node += stream.bytes.size();
            // Every connection to the node opens with a TLS handshake record.
            EXPECT_TRUE(stream.bytes.starts_with("\x16\x03")) << stream.from;
        }
        if (stream.from_port == address_.port) from_node += stream.bytes.size();
    }
    std::size_t content_bytes = 0;
    for (const auto& text : contents) content_bytes += text.size();
    EXPECT_GT(to_node, content_bytes) << "the capture saw too little of the laptop's traffic to the node";
    EXPECT_GT(from_node, content_bytes) << "the capture saw too little of the node's answers";
    // The capture does read what crosses in clear: the mailbox's answer to the laptop's
    // WebSocket upgrade.
    EXPECT_FALSE(streams_holding(streams, "HTTP/1.1 101 Switching Protocols").empty());
    for (const auto& secret : secrets) {
        auto seen = streams_holding(streams, secret);
        EXPECT_TRUE(seen.empty()) << "in clear from " << seen.front()->from << " to " << seen.front()->to << ": "
                                  << secret.substr(0, 24) << "...";
    }
}

TEST_F(two_machines, strangers_are_refused_or_dropped_while_the_node_serves_both_devices) {
    ASSERT_NO_FATAL_FAILURE(pair());
    const auto& host = address_.host;
    const auto port = address_.port;
    const auto bearer = [](const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; };
    const std::string token_alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

    second().in([&] {
        struct Probe {
            const char* who;
            std::string headers;
            const char* answer;
        };
        const std::vector<Probe> probes{
            {"a device with the token", bearer(address_.token), "HTTP/1.1 200 "},
            {"no token", "", "HTTP/1.1 401 "},
            {"a wrong token", bearer(altered(address_.token, token_alphabet)), "HTTP/1.1 401 "},
            {"the token and more", bearer(address_.token + "x"), "HTTP/1.1 401 "},
            {"the token's first half", bearer(address_.token.substr(0, address_.token.size() / 2)), "HTTP/1.1 401 "},
        };
        for (const auto& probe : probes) {
            SCOPED_TRACE(probe.who);
            auto answer = tls_request(host, port, address_.fingerprint, http_request("GET", "/", host, probe.headers));
            EXPECT_EQ(answer.protocol, "TLSv1.3");
            EXPECT_TRUE(answer.response.starts_with(probe.answer)) << answer.response.substr(0, 200);
            if (std::string_view(probe.answer).find("401") != std::string_view::npos) {
                EXPECT_EQ(answer.response.substr(answer.response.find("\r\n\r\n") + 4), "");
            }
        }
        // The refusal comes before the body is read: one that never arrives is not waited for.
        auto upload = tls_request(host, port, address_.fingerprint,
                                  "PUT /uri HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 100000000\r\n\r\n");
        EXPECT_TRUE(upload.response.starts_with("HTTP/1.1 401 ")) << upload.response.substr(0, 200);

        try {
            tls_request(host, port, address_.fingerprint, http_request("GET", "/", host, bearer(address_.token)),
                        TlsOptions{TLS1_2_VERSION});
            ADD_FAILURE() << "a TLS 1.2 handshake was accepted";
        } catch (const PinMismatch&) {
            ADD_FAILURE() << "a TLS 1.2 handshake was accepted";
        } catch (const std::runtime_error& refused) {
            EXPECT_NE(std::string(refused.what()).find("handshake failed"), std::string::npos) << refused.what();
        }

        // Plain HTTP to the TLS port, even with the token, gets no HTTP answer.
        auto plain = RawConnection::open(host, port);
        plain.send(http_request("GET", "/", host, bearer(address_.token)));
        auto received = plain.read_until_closed(30s);
        EXPECT_TRUE(received.closed);
        EXPECT_FALSE(received.bytes.starts_with("HTTP/")) << received.bytes.substr(0, 200);
    });

    // A thousand connections at once that never finish a handshake: most send nothing, some
    // half a ClientHello.
    std::vector<RawConnection> strangers;
    std::size_t refused = 0;
    const auto hello = client_hello();
    second().in([&] {
        for (int i = 0; i < 1000; ++i) {
            try {
                strangers.push_back(RawConnection::open(host, port));
                if (i % 10 == 0) strangers.back().send(hello.substr(0, hello.size() / 2));
            } catch (const std::system_error&) {
                ++refused;
            }
        }
    });
    // Meanwhile both devices go on: a file from the laptop reaches the desk, and a new
    // connection with the token is served.
    auto during = private_text("written while strangers crowd the node");
    write_version(laptop().local / "during.txt", during);
    EXPECT_TRUE(sync_until(laptop(), desk(), [&] { return content_of(desk().local / "during.txt") == during; }))
        << laptop().daemon.log();
    auto served = second().in([&] {
        return tls_request(host, port, address_.fingerprint, http_request("GET", "/", host, bearer(address_.token)));
    });
    EXPECT_TRUE(served.response.starts_with("HTTP/1.1 200 ")) << served.response.substr(0, 200);

    // The node drops every one of them in time, without an HTTP answer.
    auto dropped = wait_until_closed(strangers, 60s);
    EXPECT_EQ(dropped.still_open, 0u) << "of " << strangers.size() << " connections (" << refused << " refused)";
    EXPECT_EQ(dropped.answered, 0u);
    strangers.clear();

    auto after = private_text("written after the strangers left");
    write_version(desk().local / "after.txt", after);
    EXPECT_TRUE(sync_until(desk(), laptop(), [&] { return content_of(laptop().local / "after.txt") == after; }))
        << laptop().daemon.log();
}

TEST_F(two_machines, a_wrong_fingerprint_token_or_port_is_named_by_connect_and_by_the_daemon_never_the_token) {
    const auto wrong_pin = altered(address_.fingerprint, "0123456789abcdef");
    const auto wrong_token = altered(address_.token, "abcdefghijklmnopqrstuvwxyz234567");
    struct Case {
        const char* name;
        std::string address;
        // How a connected node directory comes to hold the same mistake.
        std::function<void(const fs::path& node_dir)> spoil;
        const char* connect_says;
        const char* daemon_says;
    };
    const std::vector<Case> cases{
        {"pin", address_.with(address_.port, wrong_pin, address_.token),
         [&](const fs::path& dir) { write_file_text(dir / "node.pin", "sha256=" + wrong_pin + "\n"); },
         "does not match the pinned fingerprint", "does not match the pinned fingerprint"},
        {"token", address_.with(address_.port, address_.fingerprint, wrong_token),
         [&](const fs::path& dir) { write_file_text(dir / "private" / "node.token", wrong_token + "\n"); },
         "refused the access token", "refused the access token"},
        {"port", address_.with(1, address_.fingerprint, address_.token),
         [&](const fs::path& dir) { write_file_text(dir / "node.url", fmt::format("https://{}:1/\n", address_.host)); },
         "cannot reach the node", "unreachable"},
    };
    auto shows_a_token = [&](const std::string& text) {
        return text.find(address_.token) != std::string::npos || text.find(wrong_token) != std::string::npos;
    };
    for (const auto& wrong : cases) {
        SCOPED_TRACE(wrong.name);
        // `connect` asks the node first and makes nothing when that fails.
        auto refused_dir = temp_ / (std::string(wrong.name) + "-refused-node");
        auto refused = grove(second(), {"connect", refused_dir.string(), wrong.address});
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find(wrong.connect_says), std::string::npos) << refused.err;
        EXPECT_FALSE(shows_a_token(refused.out + refused.err));
        EXPECT_FALSE(fs::exists(refused_dir));

        // A daemon whose node directory holds the mistake says it in its status and its log.
        auto node_dir = temp_ / (std::string(wrong.name) + "-node");
        fs::copy(laptop_node_, node_dir, fs::copy_options::recursive);
        wrong.spoil(node_dir);
        Machine device(second(), temp_.path(), wrong.name);
        ASSERT_EQ(device.cedar({"init", "-l", "tcp:0", "-n", node_dir.string()}).status, 0);
        device.start();
        nlohmann::json events;
        EXPECT_TRUE(wait_for(
            [&] {
                events = device.status();
                for (const auto& event : events) {
                    if (event.at("kind") == "error-occurred" &&
                        event.at("summary").get<std::string>().find(wrong.daemon_says) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            60s))
            << events.dump();
        EXPECT_EQ(device.daemon.stop(), 0);
        EXPECT_NE(device.daemon.log().find(wrong.daemon_says), std::string::npos) << device.daemon.log();
        EXPECT_FALSE(shows_a_token(device.daemon.log()));
        EXPECT_FALSE(shows_a_token(events.dump()));
    }
}

}  // namespace
}  // namespace cedar::testing
