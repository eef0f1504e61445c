// `cedar-folder service install|uninstall`: runs the node and the daemon as systemd user
// services of this user, for the configuration of --config (by default the default one).
//
// install: makes what is missing (a node in the default data directory, a configuration that
// stores through it), writes the two units into the user's unit directory with the paths of
// these programs and that configuration, and enables and starts them, so that they also start
// with every session. uninstall: stops and disables them and removes the units; the
// configuration, the node and the folders stay.
//
// The command waits for systemctl and cedar-grove on the loop thread: it is a short command
// that does nothing else meanwhile.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "cli/command.h"
#include "cli/errors.h"
#include "cli/initialize.h"
#include "cli/pid_file.h"
#include "cli/process_table.h"
#include "cli/service_units.h"
#include "cli/subcommands.h"
#include "config/global_config.h"
#include "fs/files.h"
#include "grid/node_access.h"

extern char** environ;

namespace cedar::cli {

namespace {

namespace fs = std::filesystem;

struct ServiceOptions : SubcommandOptions {
    enum class Action { install, uninstall };
    Action action = Action::install;
    bool enable = true;

    void parse_args(const std::vector<std::string>& positional) override {
        if (positional.size() != 1 || (positional[0] != "install" && positional[0] != "uninstall")) {
            throw UsageError("Must specify one action: install or uninstall");
        }
        action = positional[0] == "install" ? Action::install : Action::uninstall;
    }

    void post_options() override { enable = !raw().has("no-enable"); }
};

fs::path home_based(const char* variable, const char* under_home) {
    if (const char* value = std::getenv(variable); value && *value) {
        return value;
    }
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / under_home;
}

fs::path user_unit_directory() { return home_based("XDG_CONFIG_HOME", ".config") / "systemd" / "user"; }

// Where `service install` (and scripts/quickstart) keep the node of the default configuration.
fs::path default_node_directory() { return home_based("XDG_DATA_HOME", ".local/share") / "cedar-folder" / "grove"; }

// The programs beside this one: the units run the same build as the command that wrote them.
fs::path program_directory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

void run_program(std::ostream& out, const std::vector<std::string>& arguments) {
    std::string shown;
    for (const auto& argument : arguments) {
        shown += (shown.empty() ? "" : " ") + argument;
    }
    out << "  $ " << shown << "\n" << std::flush;
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (int error = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); error != 0) {
        throw std::system_error(error, std::generic_category(), fmt::format("cannot run {}", arguments[0]));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(fmt::format("`{}` failed", shown));
    }
}

// Tenths of a second to wait for the daemon after starting it.
constexpr int start_wait_tries = 300;

const std::vector<std::string> unit_names = {"cedar-grove.service", "cedar-folder.service"};

std::vector<std::string> systemctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"systemctl", "--user"});
    return arguments;
}

void install(ServiceOptions& options) {
    auto& command = options.parent();
    auto& out = options.out();
    const fs::path& config_dir = command.config_path();
    fs::path programs = program_directory();
    if (!fs::exists(config_dir)) {
        fs::path node_dir = default_node_directory();
        if (!fs::exists(node_dir)) {
            fs::create_directories(node_dir.parent_path());
            run_program(out, {(programs / "cedar-grove").string(), "create", node_dir.string()});
        }
        // Port 0: the daemon takes a free port at each start and publishes it in the
        // configuration directory, where the other commands look for it. Only this machine
        // reaches it.
        cedar_folder_initialize(config_dir, "tcp:0:interface=127.0.0.1", node_dir, std::nullopt, std::nullopt);
        out << "Created Cedar Folder daemon configuration in:\n     " << config_dir.string() << "\n";
    }
    ServicePaths paths{programs / "cedar-folder", programs / "cedar-grove", fs::absolute(config_dir),
                       command.config().grove_node_directory()};
    // The units run a node from the node directory and start the daemon with it; a directory
    // made by `cedar-grove connect` has no node to run here (its node.url must stay).
    if (grid::is_connected_node_directory(paths.node_dir)) {
        throw std::runtime_error(fmt::format(
            "the node directory {} points at a node on another machine, and the services run a node "
            "of this machine beside the daemon; run the daemon with `cedar-folder run` instead",
            paths.node_dir.string()));
    }
    fs::path unit_dir = user_unit_directory();
    fs::create_directories(unit_dir);
    for (const auto& unit : service_units(paths)) {
        cedar::fs::write_file_atomically(unit_dir / unit.name, unit.text,
                                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
        out << "Wrote " << (unit_dir / unit.name).string() << "\n";
    }
    auto enable = systemctl({"enable", "--now"});
    enable.insert(enable.end(), unit_names.begin(), unit_names.end());
    if (!options.enable) {
        out << "To start them now and with every session:\n    systemctl --user daemon-reload\n    ";
        for (const auto& word : enable) {
            out << word << (&word == &enable.back() ? "\n" : " ");
        }
        return;
    }
    run_program(out, systemctl({"daemon-reload"}));
    run_program(out, enable);
}

// Whether the daemon of `config_dir` serves its API: its PID file
// names a live process, and it has published its endpoint after writing that file.
bool daemon_serves(const fs::path& config_dir) {
    std::error_code ec;
    auto pid_file = config_dir / "running.process";
    auto endpoint_file = config_dir / "api_client_endpoint";
    try {
        auto pid = parse_pid_file(cedar::fs::read_file(pid_file), pid_file).pid;
        auto endpoint = cedar::fs::read_file(endpoint_file);
        return process_exists(static_cast<pid_t>(pid)) && endpoint.find("not running") == std::string::npos &&
               fs::last_write_time(endpoint_file, ec) >= fs::last_write_time(pid_file, ec);
    } catch (const std::exception&) {
        return false;
    }
}

// The commands that follow `service install` (adding a folder) need the daemon's API, which
// comes up a moment after systemctl has returned.
asio::awaitable<void> wait_until_serving(ServiceOptions& options) {
    const auto& config_dir = options.parent().config_path();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int tries = 0; !daemon_serves(config_dir); ++tries) {
        if (tries == start_wait_tries) {
            throw std::runtime_error(fmt::format(
                "the daemon did not start within {} seconds; see `journalctl --user -u cedar-folder.service` and "
                "`cedar-folder doctor`",
                start_wait_tries / 10));
        }
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(asio::use_awaitable);
    }
    options.out() << "The node and the daemon run now, and start with every session of yours.\n"
                     "Check them with `cedar-folder doctor`; their logs: `journalctl --user -u "
                     "cedar-folder.service`.\n";
}

void uninstall(ServiceOptions& options) {
    auto& out = options.out();
    fs::path unit_dir = user_unit_directory();
    if (options.enable) {
        auto disable = systemctl({"disable", "--now"});
        disable.insert(disable.end(), unit_names.rbegin(), unit_names.rend());
        run_program(out, disable);
    }
    for (const auto& name : unit_names) {
        if (fs::remove(unit_dir / name)) {
            out << "Removed " << (unit_dir / name).string() << "\n";
        }
    }
    if (options.enable) {
        run_program(out, systemctl({"daemon-reload"}));
    }
    out << "The configuration (" << options.parent().config_path().string()
        << "), the node and the folders are kept.\n";
}

asio::awaitable<void> run_service(ServiceOptions& options) {
    if (options.action == ServiceOptions::Action::install) {
        install(options);
        if (options.enable) {
            co_await wait_until_serving(options);
        }
    } else {
        uninstall(options);
    }
    co_return;
}

}  // namespace

SubcommandSpec service_subcommand() {
    return {
        "service",
        "Run the node and the daemon as services of this user.",
        "install|uninstall",
        "install: create what is missing (a grove node in the default data directory and a configuration "
        "that stores through it), write systemd user units for the node and the daemon, and enable and start "
        "them, so that they also start with every session. uninstall: stop and disable them and remove the "
        "units; the configuration, the node and the folders are kept.",
        {
            {"no-enable", 0, "", "Only write (or remove) the units; do not run systemctl", std::nullopt},
        },
        std::nullopt,
        makes<ServiceOptions>(),
        runs(&run_service),
    };
}

}  // namespace cedar::cli
