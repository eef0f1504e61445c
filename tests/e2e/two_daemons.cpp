/*
 * Builds a shared folder out of real parts and drives it from the test. set_up configures and
 * starts the daemons, takes the folder's capabilities from alice's API and keeps them in members,
 * and lay_out_device uses those to write a further device's configuration and have alice accept
 * it. After that, scans, polls and conflict listings go through call, which runs one request to
 * its end on the shared loop, while status_events opens a WebSocket of its own. The free functions
 * prepare and inspect the files and ports such tests need.
 */
#include "two_daemons.h"

#include "config/endpoints.h"
#include "config/folder_config.h"
#include "config/global_config.h"
#include "grid/grove_client.h"
#include "net/endpoint.h"
#include "net/websocket.h"
#include "snapshot/author.h"
#include "support/loop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace cedar::testing {

namespace fs = std::filesystem;

// The clock is one static shared by all paths: the first call stamps 1'700'000'010, the second
// 1'700'000'020, whichever files they write.
void write_version(const fs::path& path, const std::string& content) {
    static std::int64_t mtime = 1'700'000'000;
    fs::create_directories(path.parent_path());
    write_file_text(path, content);
    mtime += 10;
    // Set after the write, which would otherwise leave the current time on the file. The first
    // entry is the access time, the second the modification time.
    struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(path.c_str(), times);
}

std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            names.push_back(fs::relative(entry.path(), dir).string());
        }
    }
    // Directory iteration has no specified order; sorting makes two listings comparable with ==.
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& name : tree(dir)) {
        files[name] = read_file_text(dir / name);
    }
    return files;
}

std::vector<std::string> damaged_databases(const fs::path& dir) {
    std::vector<std::string> damaged;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Only the last suffix counts, so a side file such as "x.sqlite-wal" is not checked by
        // itself.
        if (entry.path().extension() == ".sqlite") {
            auto check = run_process("/usr/bin/sqlite3", {entry.path().string(), "PRAGMA integrity_check;"});
            if (check.out != "ok\n") {
                damaged.push_back(entry.path().string() + ": " + check.out + check.err);
            }
        }
    }
    return damaged;
}

namespace {

// Tests the port by binding it on loopback and closing the socket again, so nothing stays reserved
// for the caller. Failing to get a socket counts as not free.
bool port_is_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    // Lets the bind succeed over old connections still in TIME_WAIT; a port with a listening
    // socket is still refused on Linux.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

}  // namespace

std::uint16_t free_fixed_port() {
    // Stays in force if the file below cannot be opened. Otherwise the first number in that file,
    // the low end of the range, replaces it.
    int ephemeral_low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
    const int low = 10000;
    // Keeps at least 1000 candidates: a low end of 32768 gives 10000 to 32767, while one of 1024
    // gives 10000 to 10999.
    const int high = std::max(low + 1000, ephemeral_low) - 1;
    std::mt19937 random(std::random_device{}());
    // Draws are independent, so a port may be tried twice; the limit turns a crowded range into an
    // exception instead of an endless loop.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(low, high)(random));
        if (port_is_free(port)) {
            return port;
        }
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

// The caller owns the returned process object.
GroveProcess* new_node_on_fixed_port() {
    return new GroveProcess(GroveProcess::Options{}, "[node]\nweb.port = " + std::to_string(free_fixed_port()) + "\n");
}

// The daemons' paths are built from root_, not from the moved-from parameter, which relies on
// root_ being declared before alice_ and bob_.
TwoDaemonFolder::TwoDaemonFolder(GroveProcess& node, fs::path root, asio::io_context& io)
    : node_(node), root_(std::move(root)), io_(io), alice_(root_ / "alice-config"), bob_(root_ / "bob-config") {}

ProcessResult TwoDaemonFolder::cedar(const fs::path& config_dir, std::vector<std::string> arguments) {
    // The option goes in front of the subcommand; the vector was taken by value, so the caller's
    // copy is unchanged.
    arguments.insert(arguments.begin(), {"--config", config_dir.string()});
    return run_process(cedar_folder_program(), arguments);
}

// The order matters: both configurations exist before any daemon starts, alice runs before her API
// is called, and bob starts only once his folder is in his configuration.
void TwoDaemonFolder::set_up(const FolderIntervals& intervals) {
    for (const auto* name : {"alice", "bob"}) {
        fs::create_directories(root_ / name);
        // Reads as (name is bob and a directory was set) ? that directory : the node's own; alice
        // never gets the override.
        auto node_dir = std::string(name) == "bob" && bob_node_dir_ ? *bob_node_dir_ : node_.node_dir();
        auto init = cedar(root_ / (std::string(name) + "-config"), {"init", "-l", "tcp:0", "-n", node_dir.string()});
        if (init.status != 0) {
            throw std::runtime_error("init failed: " + init.out + init.err);
        }
    }
    alice_.start();
    std::vector<std::string> add{"add", "-n", folder_name, "-A", "alice", "--poll-interval",
                                 std::to_string(intervals.poll)};
    if (intervals.alice_scan) {
        add.insert(add.end(), {"--scan-interval", std::to_string(*intervals.alice_scan)});
    } else {
        add.emplace_back("--disable-scanning");
    }
    add.push_back(alice_dir().string());
    auto added = cedar(alice_.config_dir(), add);
    if (added.status != 0) {
        throw std::runtime_error("add failed: " + added.out + added.err);
    }

    // Passing true asks for the secret capabilities too, which the next lines read from the
    // answer.
    auto secrets = call(alice_, [](cli::CedarFolderClient& c) { return c.list_folders(true); });
    auto collective = grid::Capability::from_string(secrets[folder_name]["collective_dircap"].get<std::string>());
    alice_personal_ = grid::Capability::from_string(secrets[folder_name]["upload_dircap"].get<std::string>());
    alice_stash_ = secrets[folder_name]["stash_path"].get<std::string>();

    // lay_out_device reads both of these members, so they are set before it is called.
    collective_ = collective;
    poll_interval_ = intervals.poll;
    bob_stash_ = lay_out_device("bob", bob_.config_dir());
    bob_.start();
}

// Needs collective_ set and alice's daemon running. It talks to the node through node_.url() even
// when the device's own configuration names another node directory.
fs::path TwoDaemonFolder::lay_out_device(const std::string& name, const fs::path& config_dir) {
    // The device's own personal directory, as folder creation lays one out, and a folder
    // configuration that reads the collective; alice then adds it as a participant.
    auto grove = grid::create_grove_client(io_.get_executor(), node_.url());
    auto listing = run(io_, grove->list_directory(*collective_));
    auto personal = run(io_, grove->create_mutable_directory());
    const std::string metadata_name = "@metadata";
    // The new directory gets the collective's own metadata entry; listing.at throws if the
    // collective has none.
    run(io_, grove->add_entry_to_mutable_directory(personal, metadata_name, listing.at(metadata_name).first,
                                                   grid::Replace::no));
    fs::path stash;
    {
        // The block ends the configuration object's life before alice is called and before the
        // device's daemon is started on the same directory.
        auto config = config::load_global_configuration(config_dir);
        // The device gets the collective read-only but its personal directory with full rights: it
        // publishes in its own and only reads the shared list.
        auto folder = config->create_cedar_folder(config::FolderSettings{
            folder_name, root_ / name, snapshot::create_local_author(name), collective_->to_readonly(), personal,
            poll_interval_, std::nullopt});
        stash = folder->stash_path();
    }
    // Alice is handed only the read-only form, so write access to the personal directory stays
    // with the device.
    auto personal_text = personal.to_readonly().danger_real_capability_string();
    call(alice_, [&](cli::CedarFolderClient& c) { return c.add_participant(folder_name, name, personal_text); });
    return stash;
}

DaemonProcess& TwoDaemonFolder::add_device(const std::string& name) {
    fs::create_directories(root_ / name);
    auto config_dir = root_ / (name + "-config");
    auto init = cedar(config_dir, {"init", "-l", "tcp:0", "-n", node_.node_dir().string()});
    if (init.status != 0) {
        throw std::runtime_error("init failed: " + init.out + init.err);
    }
    lay_out_device(name, config_dir);
    // Held by unique_ptr, so the returned reference stays valid when later devices make the vector
    // grow.
    auto& daemon = *others_.emplace_back(std::make_unique<DaemonProcess>(config_dir));
    daemon.start();
    return daemon;
}

TwoDaemonFolder::Json TwoDaemonFolder::call(
    DaemonProcess& daemon, const std::function<asio::awaitable<Json>(cli::CedarFolderClient&)>& work) {
    // The work receives this local by reference, so the request has to finish inside run, before
    // the client goes away.
    auto client = daemon.client(io_);
    return run(io_, work(client));
}

void TwoDaemonFolder::scan(DaemonProcess& daemon) {
    call(daemon, [](cli::CedarFolderClient& c) { return c.scan_folder_local(folder_name); });
}

void TwoDaemonFolder::poll(DaemonProcess& daemon) {
    call(daemon, [](cli::CedarFolderClient& c) { return c.poll_folder_remote(folder_name); });
}

TwoDaemonFolder::Json TwoDaemonFolder::conflicts(DaemonProcess& daemon) {
    return call(daemon, [](cli::CedarFolderClient& c) { return c.list_conflicts(folder_name); });
}

// Each round polls first and checks afterwards, so `done` is evaluated following at least one
// poll. The deadline is looked at between rounds only, and an exception from a poll ends the wait.
bool TwoDaemonFolder::poll_until(std::vector<DaemonProcess*> daemons, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto* daemon : daemons) {
            poll(*daemon);
        }
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

namespace {

// Endpoint and token are taken by value so the coroutine owns them across its suspensions; the
// socket is a reference and must outlive it.
asio::awaitable<nlohmann::json> read_full_state(net::WebSocket& ws, net::Endpoint endpoint, std::string token) {
    std::string target = "/v1/status";
    net::Headers headers{{"Authorization", "Bearer " + token}};
    co_await ws.connect(std::move(endpoint), std::move(target), std::move(headers));
    auto message = co_await ws.receive();
    // Closed before the message is examined, so an ended stream and a received state take the same
    // path here.
    co_await ws.stop();
    if (!message) {
        throw std::runtime_error("the status stream ended before its first message");
    }
    co_return nlohmann::json::parse(*message).at("events");
}

}  // namespace

// Endpoint and token are read from the configuration directory on every call, so a daemon
// restarted in between is reached by what its files say now.
nlohmann::json status_events(asio::io_context& io, const DaemonProcess& daemon) {
    auto text = read_file_text(daemon.config_dir() / "api_client_endpoint");
    auto endpoint = config::parse_client_endpoint(text.substr(0, text.find('\n')));
    auto token = read_file_text(daemon.config_dir() / "api_token");
    net::WebSocket ws(io.get_executor());
    return run(io, read_full_state(ws, net::Endpoint::tcp(endpoint.host, endpoint.port), token));
}

void TwoDaemonFolder::stop_daemons() {
    std::vector<DaemonProcess*> daemons{&alice_, &bob_};
    for (auto& other : others_) daemons.push_back(other.get());
    for (auto* daemon : daemons) {
        // A daemon the test has already stopped is skipped. EXPECT rather than ASSERT lets the
        // remaining daemons be stopped after one exits badly.
        if (daemon->running()) {
            EXPECT_EQ(daemon->stop(), 0) << daemon->log();
        }
    }
}

}  // namespace cedar::testing
