// Two `cedar-folder run` daemons, alice's and bob's, sharing one folder through one real
// cedar-grove node, driven only through their HTTP API, their status stream and the command
// line: alice made the folder with `add`, bob's device was laid out as folder creation lays
// one out and added as a participant through alice's API.
//
// Shared by the end-to-end tests of two devices: the plain exchanges, the kill -9 points of an
// upload, the crash storm and the node outages.
#pragma once

#include "async/asio.h"
#include "cli/api_client.h"
#include "common.h"
#include "daemon_process.h"
#include "grid/capability.h"
#include "process.h"
#include "support/files.h"
#include "support/grove_process.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cedar::testing {

// Writes `content` with a modification time of its own, later than every earlier call's, so
// that a scan sees a change even within the same second as the file's previous version.
void write_version(const std::filesystem::path& path, const std::string& content);

// The regular files below `dir`, relative to it, sorted.
std::vector<std::string> tree(const std::filesystem::path& dir);

// The regular files below `dir` (as `tree` names them) with their content.
std::map<std::string, std::string> contents(const std::filesystem::path& dir);

// Every *.sqlite file below `dir` whose `PRAGMA integrity_check` does not answer "ok", with
// what it answered. Run it on databases no process has open.
std::vector<std::string> damaged_databases(const std::filesystem::path& dir);

// The daemon's status as a new client of /v1/status sees it: the events of the full state,
// which end with "grove-connection-changed".
nlohmann::json status_events(asio::io_context& io, const DaemonProcess& daemon);

// A TCP port of 127.0.0.1 that nothing listens on now, below the range the kernel hands out
// to outgoing connections, so that a node restarted on it while daemons keep dialling it
// cannot find it taken by one of their own sockets.
std::uint16_t free_fixed_port();

// A node on a fixed port: a node killed or stopped and started again is found by daemons that
// read its node.url before (they read it once, at start).
GroveProcess* new_node_on_fixed_port();

struct FolderIntervals {
    std::optional<long long> alice_scan;  // null: alice scans only when asked
    long long poll = 60;                  // both daemons' poll interval
};

class TwoDaemonFolder {
public:
    using Json = nlohmann::ordered_json;
    static inline const std::string& folder_name = cedar::testing::folder_name;

    // Nothing starts yet; `root` holds the configurations, the folders and the daemons' logs.
    TwoDaemonFolder(GroveProcess& node, std::filesystem::path root, asio::io_context& io);

    // The node directory bob's configuration names (by default the node's own): a directory
    // made by `cedar-grove connect` reaches the node through its network listener. Set before
    // set_up.
    void set_bob_node_directory(std::filesystem::path node_dir) { bob_node_dir_ = std::move(node_dir); }

    // Initialises both configurations, starts alice, creates the folder and bob's personal
    // directory, adds bob as a participant and starts bob. Throws on any failure.
    void set_up(const FolderIntervals& intervals = {});

    // Another device joining the same folder as bob did (its own configuration, directory
    // "{root}/{name}" and personal directory, added as a participant through alice), started.
    // Call after set_up; it is stopped with the others.
    DaemonProcess& add_device(const std::string& name);
    std::filesystem::path dir_of(const std::string& name) const { return root_ / name; }

    DaemonProcess& alice() { return alice_; }
    DaemonProcess& bob() { return bob_; }
    std::filesystem::path alice_dir() const { return root_ / "alice"; }
    std::filesystem::path bob_dir() const { return root_ / "bob"; }
    const std::filesystem::path& root() const { return root_; }
    const grid::Capability& alice_personal() const { return *alice_personal_; }
    // Where each daemon keeps stashed content and staged downloads of the folder.
    const std::filesystem::path& alice_stash() const { return alice_stash_; }
    const std::filesystem::path& bob_stash() const { return bob_stash_; }

    // Runs `cedar-folder --config {config_dir} {arguments}`.
    static ProcessResult cedar(const std::filesystem::path& config_dir, std::vector<std::string> arguments);

    // Runs one API call against `daemon` on the test's loop.
    Json call(DaemonProcess& daemon, const std::function<asio::awaitable<Json>(cli::CedarFolderClient&)>& work);
    void scan(DaemonProcess& daemon);
    void poll(DaemonProcess& daemon);
    Json conflicts(DaemonProcess& daemon);

    // Polls the given daemons until `done` holds; false after two minutes (uploads run after
    // the scan's answer, so one poll may come too early).
    bool poll_until(std::vector<DaemonProcess*> daemons, const std::function<bool()>& done);

    // The daemon's status events (status_events above), read on this folder's loop.
    nlohmann::json status_events(DaemonProcess& daemon) { return testing::status_events(io_, daemon); }

    // Stops both daemons in order; the exit statuses go to the test as failures.
    void stop_daemons();

private:
    // A device's personal directory and folder configuration, added as a participant; returns
    // its stash directory.
    std::filesystem::path lay_out_device(const std::string& name, const std::filesystem::path& config_dir);

    GroveProcess& node_;
    std::filesystem::path root_;
    asio::io_context& io_;
    DaemonProcess alice_;
    DaemonProcess bob_;
    std::vector<std::unique_ptr<DaemonProcess>> others_;
    std::optional<grid::Capability> collective_;
    long long poll_interval_ = 60;
    std::optional<grid::Capability> alice_personal_;
    std::filesystem::path alice_stash_;
    std::filesystem::path bob_stash_;
    std::optional<std::filesystem::path> bob_node_dir_;
};

}  // namespace cedar::testing
