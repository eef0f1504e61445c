// `cedar-folder doctor` against real set-ups: a real daemon, a real cedar-grove node and a real
// folder, each broken in one way at a time, and the finding doctor must give for it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "daemon_process.h"
#include "process.h"
#include "support/node_suite.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;

// A TCP socket on 127.0.0.1 that listens and never accepts: connections complete in the
// kernel's backlog, and nothing is ever read or answered.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::string endpoint() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

class Doctor : public NodeSuite<> {
protected:
    void SetUp() override {
        node_->control(io_, "servers", R"({"connected": 1})");
        auto init = cedar({"init", "-l", "tcp:0", "-n", node_->node_dir().string()});
        ASSERT_EQ(init.status, 0) << init.out << init.err;
        fs::create_directories(folder());
        daemon_.start();
        auto added = cedar({"add", "--name", "Cedar", folder().string()});
        ASSERT_EQ(added.status, 0) << added.out << added.err;
    }

    void TearDown() override {
        if (daemon_.running()) {
            daemon_.stop();
        }
    }

    ProcessResult cedar(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--config", config_dir().string()});
        return run_process(cedar_folder_program(), arguments);
    }

    fs::path config_dir() const { return temp_ / "config"; }
    fs::path folder() const { return temp_ / "Cedar"; }

    // What doctor's output reports for `area` with `severity`: the finding's text and advice
    // (its first line and the indented ones below it) as one line, or "".
    static std::string finding(const std::string& out, const std::string& severity, const std::string& area) {
        std::string head = severity + std::string(9 - severity.size(), ' ') + area;
        std::istringstream lines(out);
        std::string found;
        for (std::string line; std::getline(lines, line);) {
            if (found.empty() && line.starts_with(head + " ")) {
                found = line.substr(head.size());
            } else if (!found.empty() && line.starts_with("         ")) {
                found += line;
            } else if (!found.empty()) {
                break;
            }
        }
        std::string collapsed;
        std::istringstream words(found);
        for (std::string word; words >> word;) {
            collapsed += (collapsed.empty() ? "" : " ") + word;
        }
        return collapsed;
    }

    TempDir temp_;
    asio::io_context io_;
    DaemonProcess daemon_{config_dir()};
};

TEST_F(Doctor, a_working_set_up_has_no_problem) {
    auto result = cedar({"doctor"});
    EXPECT_EQ(result.status, 0) << result.out;
    for (std::string area : {"configuration", "daemon", "node", "folder \"Cedar\""}) {
        EXPECT_NE(finding(result.out, "ok", area), "") << area << "\n" << result.out;
    }
    EXPECT_NE(finding(result.out, "ok", "node").find("1 of 1 storage servers connected, 1 wanted"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("PROBLEM"), std::string::npos) << result.out;
}

// Each set-up is broken, checked, and repaired before the next, on one daemon and node.
TEST_F(Doctor, finds_each_broken_set_up) {
    struct Case {
        std::string name;
        std::function<void()> breaks;
        std::function<void()> repairs;
        std::string area;
        std::string found;   // part of what doctor found
        std::string advice;  // part of what it says to do
    };
    auto moved = temp_ / "Cedar-moved";
    SilentListener silent;
    std::string published;
    const std::vector<Case> cases = {
        {"configuration open to others", [&] { fs::permissions(config_dir(), fs::perms(0755)); },
         [&] { fs::permissions(config_dir(), fs::perms(0700)); }, "configuration",
         "is open to other users (mode 0755)", "chmod 700"},
        {"token file open to others", [&] { fs::permissions(config_dir() / "api_token", fs::perms(0644)); },
         [&] { fs::permissions(config_dir() / "api_token", fs::perms(0600)); }, "configuration",
         "api_token is open to other users (mode 0644)", "chmod 600"},
        {"too few storage servers", [&] { node_->control(io_, "servers", R"({"connected": 0})"); },
         [&] { node_->control(io_, "servers", R"({"connected": 1})"); }, "node",
         "only 0 of 1 storage servers connected, 1 wanted",
         "Wait for the storage servers to come back"},
        {"folder directory gone", [&] { fs::rename(folder(), moved); }, [&] { fs::rename(moved, folder()); },
         "folder \"Cedar\"", "is not there: the folder is paused", "Mount the disk or move the directory back"},
        {"folder directory replaced",
         [&] {
             fs::rename(folder(), moved);
             fs::create_directory(folder());
         },
         [&] {
             fs::remove(folder());
             fs::rename(moved, folder());
         },
         "folder \"Cedar\"", "is another directory than the one the folder was added with",
         "run `cedar-folder accept-root --name Cedar`"},
        // The endpoint the daemon published leads to a socket that takes connections and never
        // answers: what a client of a hung daemon meets. (Stopping the daemon with SIGSTOP
        // would do too, but a stopped process gets SIGHUP when its process group is orphaned.)
        {"daemon hangs",
         [&] {
             published = read_file_text(config_dir() / "api_client_endpoint");
             write_file_text(config_dir() / "api_client_endpoint", silent.endpoint() + "\n");
         },
         [&] { write_file_text(config_dir() / "api_client_endpoint", published); }, "daemon",
         "did not answer within 5 seconds", "restart it"},
        {"daemon stopped", [&] { ASSERT_EQ(daemon_.stop(), 0); }, [&] { daemon_.start(); }, "daemon",
         "not running", "Start it: `systemctl --user start cedar-folder.service`"},
        {"daemon killed, its PID file left", [&] { daemon_.kill(); }, [&] { daemon_.start(); }, "daemon",
         "not running", "`cedar-folder run`"},
        // Last: the daemon keeps the address of the node it started with.
        {"node stopped", [&] { node_->stop(); }, [&] { node_->start(); }, "node", "does not answer",
         "Start it: `systemctl --user start cedar-grove.service`"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        test.breaks();
        auto result = cedar({"doctor"});
        test.repairs();
        EXPECT_EQ(result.status, 1) << result.out;
        auto found = finding(result.out, "PROBLEM", test.area);
        EXPECT_NE(found.find(test.found), std::string::npos) << result.out;
        EXPECT_NE(found.find(test.advice), std::string::npos) << result.out;
    }
}

TEST_F(Doctor, reports_a_missing_configuration_and_still_checks_the_clock) {
    auto result = run_process(cedar_folder_program(), {"--config", (temp_ / "none").string(), "doctor"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(finding(result.out, "PROBLEM", "configuration").find("no configuration directory at"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(" clock "), std::string::npos) << result.out;
    EXPECT_FALSE(fs::exists(temp_ / "none"));
}

}  // namespace
}  // namespace cedar::testing
