// A real cedar-grove node for tests: a fresh node directory in a temporary directory, the node
// process started on 127.0.0.1 with a free port (and test controls), its URL read from
// node.url. Closing its standard input stops it. Used by the net, grove, grid and snapshot
// tests; those test executables depend on the cedar-grove target.
#pragma once

#include "net/http_client.h"
#include "support/loop.h"
#include "support/paths.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

extern char** environ;

namespace cedar::testing {

class GroveProcess {
public:
    struct Options {
        int servers = 1;
        int shares_happy = 1;
        bool test_controls = true;
        // False: the node runs with --no-extensions, answering only the plain requests. Unset,
        // it does so when CEDAR_GROVE_NO_EXTENSIONS is set (not empty), to run the suites
        // against a plain node.
        std::optional<bool> extensions = std::nullopt;
        // Where the node's scratch directory is made; empty: the temporary directory.
        std::filesystem::path parent = {};
        // A network listener for other machines ("HOST:PORT", `create --listen`); its bound
        // address is read from node.address.url.
        std::string listen = {};
        // More options of `cedar-grove create` (another storage backend).
        std::vector<std::string> create_arguments = {};
    };

    GroveProcess() : GroveProcess(Options{}) {}
    // `extra_settings` is appended to the new node's grove.cfg before it starts, where its values
    // win over the ones written at creation ("[node]\nweb.upload_limit = 1000\n").
    explicit GroveProcess(Options options, const std::string& extra_settings = {}) : options_(options) {
        auto parent = options.parent.empty() ? std::filesystem::temp_directory_path() : options.parent;
        std::string pattern = (parent / "cedar-grove-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        node_dir_ = root_ / "node";
        std::vector<std::string> create{binary(), "create", node_dir_.string(), "--servers",
                                        std::to_string(options.servers), "--shares-happy",
                                        std::to_string(options.shares_happy)};
        if (!options.listen.empty()) {
            create.insert(create.end(), {"--listen", options.listen});
        }
        create.insert(create.end(), options.create_arguments.begin(), options.create_arguments.end());
        if (spawn_and_wait(create) != 0) {
            throw std::runtime_error("cedar-grove create failed");
        }
        if (!extra_settings.empty()) {
            std::ofstream(node_dir_ / "grove.cfg", std::ios::app) << "\n" << extra_settings;
        }
        start();
    }

    ~GroveProcess() {
        try {
            stop();
        } catch (...) {
            // A destructor cannot report it; the node is gone or killed either way.
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    GroveProcess(const GroveProcess&) = delete;
    GroveProcess& operator=(const GroveProcess&) = delete;

    static std::string binary() { return (bin_dir() / "cedar-grove").string(); }

    const std::filesystem::path& node_dir() const { return node_dir_; }
    const std::filesystem::path& scratch_dir() const { return root_; }
    const std::string& url() const { return url_; }
    // The network listener's URL ("https://10.213.7.1:40123/") when Options::listen was set.
    const std::string& address_url() const { return address_url_; }
    std::uint16_t port() const { return port_; }
    bool running() const { return pid_ > 0; }
    // False when the node serves only the plain requests (see Options::extensions): tests of
    // the extensions themselves skip then.
    bool extensions() const {
        const char* plain = std::getenv("CEDAR_GROVE_NO_EXTENSIONS");
        return options_.extensions.value_or(plain == nullptr || *plain == '\0');
    }

    // Starts the node (again) on the existing node directory and waits for its node.url (and
    // node.address.url with a network listener).
    void start() {
        std::filesystem::remove(node_dir_ / "node.url");
        std::filesystem::remove(node_dir_ / "node.address.url");
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        auto log = (root_ / "node.log").string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args{binary(), "run", node_dir_.string()};
        if (options_.test_controls) {
            args.emplace_back("--test-controls");
        }
        if (!extensions()) {
            args.emplace_back("--no-extensions");
        }
        pid_ = spawn(args, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        stdin_ = fds[1];

        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(node_dir_ / "node.url") ||
               (!options_.listen.empty() && !std::filesystem::exists(node_dir_ / "node.address.url"))) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("cedar-grove run exited early");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("cedar-grove run did not write node.url");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(node_dir_ / "node.url");
        std::getline(in, url_);
        if (!options_.listen.empty()) {
            std::ifstream address(node_dir_ / "node.address.url");
            std::getline(address, address_url_);
        }
        auto colon = url_.rfind(':');
        port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(colon + 1)));
    }

    // Closes the node's standard input and waits for it to exit; returns its exit status.
    int stop() {
        if (pid_ <= 0) {
            return exit_status_;
        }
        ::close(stdin_);
        stdin_ = -1;
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
    }

    // Kills the node without letting it shut down (a crash).
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            ::close(stdin_);
            pid_ = -1;
        }
    }

    net::Endpoint endpoint() const { return net::Endpoint::tcp("127.0.0.1", port_); }

    // Posts a JSON body to one of the node's test controls ("servers", "faults", "latency",
    // "reset") and checks the answer.
    void control(asio::io_context& io, const std::string& name, const std::string& body = "{}") const {
        net::HttpClient client(io.get_executor(), endpoint());
        auto response = run(io, client.request({"POST", "/test-controls/" + name, {}, body}));
        if (response.status != 200) {
            throw std::runtime_error("test control " + name + " failed: " + response.body);
        }
    }

    // The requests the node served since the last reset: {"method", "target"} objects.
    nlohmann::json requests(asio::io_context& io) const {
        net::HttpClient client(io.get_executor(), endpoint());
        auto response = run(io, client.request({"GET", "/test-controls/requests", {}, {}}));
        return nlohmann::json::parse(response.body);
    }

private:
    static pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions) {
        std::vector<char*> argv;
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + args[0]);
        }
        return pid;
    }

    static int spawn_and_wait(const std::vector<std::string>& args) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = spawn(args, &actions);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    Options options_;
    std::filesystem::path root_;
    std::filesystem::path node_dir_;
    std::string url_;
    std::string address_url_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int exit_status_ = -1;
};

}  // namespace cedar::testing
