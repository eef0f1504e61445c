/*
 * Carries out the commands that let other machines reach a node, or this machine reach one
 * elsewhere. A command throws UsageError for a bad command line and std::runtime_error for a
 * directory or node that will not do, and returns 0 when it is done. set_listen(), new_token() and
 * address() first make sure that the node directory is not one made by connect(). connect() goes
 * the other way: it asks the remote node for its welcome document over a pinned connection, then
 * writes a node directory from the address and the answer.
 */
#include "grove/network_commands.h"

#include "async/task_group.h"
#include "fs/files.h"
#include "grid/grove_client.h"
#include "grid/grove_config.h"
#include "grid/node_access.h"
#include "grove/network_access.h"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace cedar::grove {

namespace {


std::string trimmed(std::string text) {
    auto first = text.find_first_not_of(" \t\r\n");
    auto last = text.find_last_not_of(" \t\r\n");
    // Text of nothing but blanks needs its own case: first is npos then, and substr() would throw
    // for it.
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The welcome document of the node at `address`, through its pinned TLS connection with its
// token; the first failure in words a person can act on.
nlohmann::json fetch_welcome(const grid::NodeAddress& address) {
    // An io_context of its own makes the request synchronous: run() returns once the task has
    // finished and nothing is left to do, so the result is there when it is asked for.
    asio::io_context io;
    grid::NodeAccess access{address.url, std::make_shared<net::TlsClientContext>(address.pin), address.token};
    grid::GroveClient client(io.get_executor(), std::move(access));
    nlohmann::json welcome;
    std::exception_ptr failure;
    async::TaskGroup tasks(io.get_executor(), [](std::exception_ptr) {}, "connect");
    // The references are parameters, not captures: a coroutine keeps its parameters in its own
    // frame, whereas captures would go away with the lambda, which is a temporary here. client and
    // welcome outlive the run() below.
    auto task = tasks.spawn([](grid::GroveClient& client, nlohmann::json& welcome) -> asio::awaitable<void> {
        welcome = co_await client.get_welcome();
    }(client, welcome));
    io.run();
    try {
        task.result().get();
    } catch (const net::CertificateMismatch& error) {
        throw std::runtime_error(fmt::format("{}: {}", address.url, error.what()));
    } catch (const grid::AccessTokenRefused& error) {
        throw std::runtime_error(fmt::format("{}: {}", address.url, error.what()));
    } catch (const boost::system::system_error& error) {
        throw std::runtime_error(fmt::format("cannot reach the node at {}: {}", address.url, error.code().message()));
    } catch (const nlohmann::json::exception&) {
        throw std::runtime_error(fmt::format("the node at {} answered with no welcome document", address.url));
    }
    return welcome;
}

std::uint32_t welcome_number(const nlohmann::json& welcome, const char* name, std::uint32_t fallback) {
    if (!welcome.contains(name)) {
        return fallback;
    }
    const auto& value = welcome[name];
    // Compared at 64 bits before the narrowing: 4294967299 read as 32 bits would come out as 3 and
    // pass for a share count. A negative number, a fraction or a text is refused as well.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > grid::max_shares) {
        throw std::runtime_error(fmt::format("the node's welcome document has no usable \"{}\"", name));
    }
    return value.get<std::uint32_t>();
}

}  // namespace

int set_listen(const std::filesystem::path& node_dir, int argc, char** argv) {
    if (argc != 4) {
        throw UsageError("set-listen needs NODE_DIR and HOST:PORT or none");
    }
    check_runnable(node_dir);
    auto config = grid::read_grove_config(node_dir);
    std::string_view value = argv[3];
    if (value == "none") {
        config.listen.clear();
    } else {
        try {
            config.listen = parse_listen_address(value).text();
        } catch (const std::invalid_argument& error) {
            throw UsageError(error.what());
        }
        // Credentials come before the configuration is written, so this command does not store a
        // listener whose certificate, key or token could not be made. With 'none', existing
        // credentials are left in place.
        create_network_credentials(node_dir);
    }
    grid::write_grove_config(node_dir, config);
    if (config.listen.empty()) {
        std::cout << "The node has no network listener from its next start.\n";
    } else {
        std::cout << "The node listens on " << config.listen << " from its next start.\n";
    }
    return 0;
}

int new_token(const std::filesystem::path& node_dir, int argc, char**) {
    if (argc != 3) {
        throw UsageError("new-token needs NODE_DIR only");
    }
    check_runnable(node_dir);
    // The result is dropped; what matters is that an exception from here leaves the old token in
    // place.
    grid::read_grove_config(node_dir);
    replace_access_token(node_dir);
    std::cout << "A new access token is in " << (node_dir / grid::access_token_file_name).string() << ".\n"
              << "A running node takes it at its next start; until then the old one still works.\n"
              << "Devices need the new address (cedar-grove address) to reach the node.\n";
    return 0;
}

int address(const std::filesystem::path& node_dir, int argc, char** argv) {
    std::string host;
    for (int i = 3; i < argc; ++i) {
        // A --host that is the last argument has no value and falls through to the error; given
        // twice, the later one wins.
        if (std::string_view(argv[i]) == "--host" && i + 1 < argc) {
            host = argv[++i];
        } else {
            throw UsageError(fmt::format("unknown option {}", argv[i]));
        }
    }
    check_runnable(node_dir);
    auto config = grid::read_grove_config(node_dir);
    if (config.listen.empty()) {
        throw std::runtime_error(
            "the node has no network listener; give it one with cedar-grove set-listen NODE_DIR HOST:PORT");
    }
    auto listen = parse_listen_address(config.listen);
    if (listen.loopback()) {
        throw std::runtime_error(fmt::format(
            "the node's network listener {} is on the loopback interface, where it serves no TLS; "
            "other machines need an address of this machine's network",
            listen.text()));
    }
    if (listen.port == 0) {
        // The port is chosen when the node starts; the running node wrote it down.
        std::ifstream in(node_dir / grid::address_url_file_name);
        std::string line;
        std::getline(in, line);
        // A missing file gives an empty line and so no port. Otherwise the URL's closing slash is
        // cut off, and what follows the last colon is the port.
        auto url = trimmed(line);
        if (!url.empty() && url.back() == '/') {
            url.pop_back();
        }
        auto colon = url.rfind(':');
        auto port = colon == std::string::npos ? std::nullopt : grid::parse_grove_number(url.substr(colon + 1), 65535);
        if (!port) {
            throw std::runtime_error(
                "the node listens on a port chosen at its start (port 0) and has not written it yet; start "
                "the node first, or give it a fixed port with cedar-grove set-listen");
        }
        listen.port = static_cast<std::uint16_t>(*port);
    }
    if (!host.empty()) {
        // The listener's parser does the checking, with 0 filling the port it demands; the host
        // alone is taken from the result, and the port found above stays. A bare IPv6 address gets
        // its brackets here, one that already has them is left alone.
        try {
            listen.host = parse_listen_address(host.find(':') != std::string::npos && host.front() != '['
                                                   ? fmt::format("[{}]:0", host)
                                                   : host + ":0")
                              .host;
        } catch (const std::invalid_argument&) {
            throw UsageError(fmt::format("--host needs a numeric address, not '{}'", host));
        }
    } else if (listen.host == "0.0.0.0" || listen.host == "::") {
        throw std::runtime_error(fmt::format(
            "the node listens on every address ({}); say which one other machines reach with --host ADDRESS",
            listen.text()));
    }
    // The pin is worked out from the certificate file itself, so a certificate made anew needs a
    // newly printed address.
    auto certificate = fs::read_file(node_dir / grid::tls_certificate_file_name);
    grid::NodeAddress node_address{fmt::format("https://{}/", listen.text()), net::certificate_pin_of_pem(certificate),
                                   read_access_token(node_dir)};
    std::cout << grid::format_node_address(node_address) << std::endl;
    sodium_memzero(node_address.token.data(), node_address.token.size());
    return 0;
}

int connect(const std::filesystem::path& node_dir, int argc, char** argv) {
    if (argc != 4) {
        throw UsageError("connect needs NODE_DIR and ADDRESS");
    }
    grid::NodeAddress address;
    try {
        address = grid::parse_node_address(argv[3]);
    } catch (const std::invalid_argument& error) {
        throw UsageError(error.what());
    }
    if (std::filesystem::exists(node_dir) && !std::filesystem::is_empty(node_dir)) {
        throw std::runtime_error(fmt::format("'{}' exists and is not empty", node_dir.string()));
    }
    // Asked before anything is made: an address that does not work leaves nothing behind.
    auto welcome = fetch_welcome(address);
    auto happy = welcome_number(welcome, "shares_happy", 0);
    // Unlike the two numbers below, shares_happy has no default: missing or 0 is an error.
    if (!welcome.contains("shares_happy") || happy < 1) {
        throw std::runtime_error("the node's welcome document has no usable \"shares_happy\"");
    }
    grid::GroveConfig config;
    config.shares_happy = happy;
    config.shares_needed = welcome_number(welcome, "shares_needed", 1);
    // A missing total falls back to the larger of the other two: with happy 7 and needed 3 it is
    // 7.
    config.shares_total = welcome_number(welcome, "shares_total", std::max(happy, config.shares_needed));

    std::filesystem::create_directories(node_dir / "private");
    std::filesystem::permissions(node_dir, std::filesystem::perms::owner_all);
    std::filesystem::permissions(node_dir / "private", std::filesystem::perms::owner_all);
    fs::write_file_atomically(node_dir / grid::node_token_file_name, address.token + "\n", owner_only_file);
    sodium_memzero(address.token.data(), address.token.size());
    fs::write_file_atomically(node_dir / grid::node_pin_file_name, "sha256=" + address.pin + "\n", public_file);
    grid::write_grove_config(node_dir, config);
    // The URL goes in last, so a directory that has it has the token, the pin and the
    // configuration too.
    fs::write_file_atomically(node_dir / grid::node_url_file_name, address.url + "\n", public_file);
    std::cout << "Node directory " << node_dir.string() << " points at " << address.url << "\n";
    return 0;
}

void check_runnable(const std::filesystem::path& node_dir) {
    if (grid::is_connected_node_directory(node_dir)) {
        throw std::runtime_error(fmt::format(
            "'{}' points at a node on another machine (made by cedar-grove connect); that node runs there",
            node_dir.string()));
    }
}

}  // namespace cedar::grove
