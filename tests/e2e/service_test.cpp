// `cedar-folder service install` on a new user's home: what it creates, units that systemd
// accepts, and their command lines run as systemd runs them (standard input /dev/null, stopped
// with SIGTERM) giving a node and a daemon that work and stop in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "process.h"

extern char** environ;

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;

// The words of a unit's ExecStart= line, with systemd's quoting and escapes undone.
std::vector<std::string> exec_start(const fs::path& unit) {
    std::istringstream lines(read_file_text(unit));
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("ExecStart=")) {
            continue;
        }
        std::vector<std::string> words;
        std::string word;
        bool quoted = false;
        bool in_word = false;
        for (std::size_t i = std::string("ExecStart=").size(); i < line.size(); ++i) {
            char c = line[i];
            if (quoted && c == '\\' && i + 1 < line.size()) {
                word += line[++i];
            } else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
                word += line[++i];
            } else if (c == '%' || c == '$') {
                // systemd would expand it: "%h" as the home directory, "$HOME" as a variable.
                ADD_FAILURE() << "unescaped " << line.substr(i, 2) << " in " << line;
                word += c;
            } else if (c == '"') {
                quoted = !quoted;
                in_word = true;
            } else if (c == ' ' && !quoted) {
                if (in_word) words.push_back(word);
                word.clear();
                in_word = false;
            } else {
                word += c;
                in_word = true;
            }
        }
        if (in_word) words.push_back(word);
        return words;
    }
    return {};
}

// A program started as a service manager starts it: standard input /dev/null, output to `log`.
class Service {
public:
    Service(const std::vector<std::string>& arguments, const fs::path& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) throw std::runtime_error("cannot start " + arguments[0]);
    }
    ~Service() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool exited() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return pid_ <= 0;
    }
    // SIGTERM, the units' stop signal; the exit status.
    int terminate() {
        ::kill(pid_, SIGTERM);
        EXPECT_TRUE(wait_for([&] { return exited(); }));
        return status_;
    }

    static bool wait_for(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

TEST(Service, install_sets_up_a_new_user_with_units_that_run) {
    TempDir temp;
    // A home whose path systemd must be told with quotes and escapes.
    fs::path home = temp / "home of 100%h $USER \"me\"";
    fs::create_directories(home);
    ProcessOptions as_user;
    as_user.environment = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
    auto installed = run_process(cedar_folder_program(), {"service", "install", "--no-enable"}, as_user);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    fs::path config_dir = home / ".config" / "cedar-folder";
    fs::path node_dir = home / ".local" / "share" / "cedar-folder" / "grove";
    fs::path units = home / ".config" / "systemd" / "user";
    EXPECT_TRUE(fs::exists(config_dir / "global.sqlite"));
    EXPECT_TRUE(fs::exists(node_dir / "grove.cfg"));
    EXPECT_NE(installed.out.find("systemctl --user enable --now cedar-grove.service cedar-folder.service"),
              std::string::npos)
        << installed.out;

    if (fs::exists("/usr/bin/systemd-analyze")) {
        // Offline: the user manager needs a runtime directory, and --man=no leaves out the check
        // that the pages of Documentation= are installed (the package test makes that one).
        fs::create_directory(temp / "runtime");
        fs::permissions(temp / "runtime", fs::perms::owner_all);
        ProcessOptions offline = as_user;
        offline.environment["XDG_RUNTIME_DIR"] = (temp / "runtime").string();
        auto verified = run_process("/usr/bin/systemd-analyze",
                                    {"--user", "--man=no", "verify", (units / "cedar-grove.service").string(),
                                     (units / "cedar-folder.service").string()},
                                    offline);
        EXPECT_EQ(verified.status, 0) << verified.err;
        EXPECT_EQ(verified.err, "");
    }

    // The units' own command lines, with the input systemd gives them.
    auto node_command = exec_start(units / "cedar-grove.service");
    auto daemon_command = exec_start(units / "cedar-folder.service");
    ASSERT_EQ(node_command, (std::vector<std::string>{(bin_dir() / "cedar-grove").string(), "run",
                                                      node_dir.string(), "--ignore-stdin"}));
    Service node(node_command, temp / "node.log");
    ASSERT_TRUE(Service::wait_for([&] { return fs::exists(node_dir / "node.url") || node.exited(); }));
    Service daemon(daemon_command, temp / "daemon.log");
    auto endpoint_file = config_dir / "api_client_endpoint";
    ASSERT_TRUE(Service::wait_for([&] {
        return daemon.exited() || (fs::exists(endpoint_file) && read_file_text(endpoint_file) != "not running\n");
    })) << read_file_text(temp / "daemon.log");
    ASSERT_FALSE(daemon.exited()) << read_file_text(temp / "daemon.log");
    auto doctor = run_process(cedar_folder_program(), {"doctor"}, as_user);
    EXPECT_NE(doctor.out.find("ok       daemon"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("ok       node"), std::string::npos) << doctor.out;

    EXPECT_EQ(daemon.terminate(), 0) << read_file_text(temp / "daemon.log");
    EXPECT_FALSE(fs::exists(config_dir / "running.process"));
    EXPECT_EQ(read_file_text(endpoint_file), "not running\n");
    EXPECT_EQ(node.terminate(), 0);

    auto removed = run_process(cedar_folder_program(), {"service", "uninstall", "--no-enable"}, as_user);
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(fs::exists(units / "cedar-folder.service"));
    EXPECT_FALSE(fs::exists(units / "cedar-grove.service"));
    EXPECT_TRUE(fs::exists(config_dir / "global.sqlite"));
}

}  // namespace
}  // namespace cedar::testing
