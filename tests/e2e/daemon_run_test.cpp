// `cedar-folder run` as a real process beside a real cedar-grove node: its PID file, the API
// endpoint it publishes, its orderly end at the end of standard input and on SIGTERM, and a
// second daemon on the same configuration.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "config/endpoints.h"
#include "daemon/child_process.h"
#include "process.h"
#include "support/node_suite.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;

// One blocking connect to the loopback address, closed again at once: it tells only whether
// something listens on `port` at this moment.
bool accepts_connections(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Whether each of `lines` appears in `text` as a whole line (after its time stamp), after the
// one before it.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& lines) {
    std::size_t from = 0;
    for (const auto& line : lines) {
        // The space before and the newline after keep the tail of a word or the start of a longer
        // line from matching.
        const auto at = text.find(" " + line + "\n", from);
        if (at == std::string::npos) {
            return ::testing::AssertionFailure() << "'" << line << "' missing or out of order in:\n" << text;
        }
        // `at` is the position of the leading space, so this lands on the last character of the
        // line just found: a match at 10 for a line of 5 characters goes on from 15, with its
        // newline at 16. The next line can then match only further on.
        from = at + line.size();
    }
    return ::testing::AssertionSuccess();
}

class DaemonRun : public cedar::testing::NodeSuite<> {
protected:
    DaemonRun() {
        // Port 0 lets the system pick a free port, so no test depends on a fixed one. The check
        // below is an EXPECT because gtest's fatal assertions cannot be used in a constructor.
        auto init = cedar({"init", "-l", "tcp:0", "-n", node_->node_dir().string()});
        EXPECT_EQ(init.status, 0) << init.out << init.err;
    }

    // The configuration option goes before the subcommand: {"run"} becomes {"--config",
    // ".../config", "run"}.
    std::vector<std::string> arguments(std::vector<std::string> rest) const {
        rest.insert(rest.begin(), {"--config", (temp_ / "config").string()});
        return rest;
    }
    ProcessResult cedar(std::vector<std::string> rest) { return run_process(cedar_folder_program(), arguments(rest)); }

    // A daemon whose standard input the test holds open, once it has started its services and
    // made its first poll of the node.
    std::unique_ptr<ChildProcess> start_daemon() {
        // ChildProcess is given the whole argument vector, program first, whereas run_process puts
        // the program in front itself.
        auto args = arguments({"run"});
        args.insert(args.begin(), cedar_folder_program().string());
        auto daemon = std::make_unique<ChildProcess>(args);
        std::string seen;
        // An empty line counts as the end of the output. What was read until then goes into the
        // failure message, and the daemon is returned even then, so callers can use the pointer.
        for (auto line = daemon->read_line(); !line.empty(); line = daemon->read_line()) {
            seen += line + "\n";
            if (line.find(" Connected to 1 storage-servers") != std::string::npos) {
                return daemon;
            }
        }
        ADD_FAILURE() << "the daemon did not start:\n" << seen;
        return daemon;
    }

    fs::path pid_file() const { return temp_ / "config" / "running.process"; }
    fs::path endpoint_file() const { return temp_ / "config" / "api_client_endpoint"; }

    TempDir temp_;
};

// run_process gives its child /dev/null as standard input, so this daemon meets the end of its
// input at once and needs no signal to stop.
TEST_F(DaemonRun, an_empty_standard_input_starts_and_stops_the_daemon_in_order) {
    auto run = cedar({"run"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(in_order(run.out, {"Completed initial Cedar Folder setup",
                                   fmt::format("Removing {}", pid_file().string())}));
    EXPECT_FALSE(fs::exists(pid_file()));
    // The endpoint file stays behind with this text, whereas the PID file is removed.
    EXPECT_EQ(read_file_text(endpoint_file()), "not running\n");
}

TEST_F(DaemonRun, a_running_daemon_publishes_its_api_endpoint_until_its_input_ends) {
    auto daemon = start_daemon();
    auto text = read_file_text(endpoint_file());
    // Must hold before the last character is cut off for the parser.
    ASSERT_TRUE(text.ends_with("\n")) << text;
    auto endpoint = config::parse_client_endpoint(text.substr(0, text.size() - 1));
    EXPECT_EQ(endpoint.host, "127.0.0.1");
    // The configuration asked for port 0; the file has to name the port really bound.
    EXPECT_NE(endpoint.port, 0);
    EXPECT_TRUE(accepts_connections(endpoint.port));

    EXPECT_EQ(daemon->end(), 0);
    EXPECT_EQ(read_file_text(endpoint_file()), "not running\n");
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_FALSE(accepts_connections(endpoint.port));
}

TEST_F(DaemonRun, a_second_daemon_is_refused_while_the_first_runs) {
    auto first = start_daemon();
    auto recorded = read_file_text(pid_file());
    EXPECT_TRUE(recorded.starts_with(fmt::format("{} ", first->pid()))) << recorded;

    auto second = cedar({"run"});
    EXPECT_EQ(second.err, fmt::format("Error: A process is already running as PID {}\n", first->pid()));
    EXPECT_EQ(second.status, 1);
    // A refused daemon must leave the first one's record exactly as it was.
    EXPECT_EQ(read_file_text(pid_file()), recorded);

    EXPECT_EQ(first->end(), 0);
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(DaemonRun, sigterm_stops_the_daemon_in_order) {
    auto daemon = start_daemon();
    ::kill(daemon->pid(), SIGTERM);
    // Collects what the daemon prints on its way down, because its last line is checked below.
    std::string rest;
    for (auto line = daemon->read_line(); !line.empty(); line = daemon->read_line()) {
        rest += line + "\n";
    }
    EXPECT_EQ(daemon->wait(), 0);
    // The PID file goes last, once everything it guards has stopped.
    EXPECT_TRUE(rest.ends_with(fmt::format(" Removing {}\n", pid_file().string()))) << rest;
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_EQ(read_file_text(endpoint_file()), "not running\n");
}

TEST_F(DaemonRun, a_stale_pid_file_is_replaced_and_an_invalid_one_refused) {
    // Linux PIDs stay below 4194304, so no process can have this one. The daemon starts in spite
    // of the file, then ends with status 0 on its empty input.
    write_file_text(pid_file(), "999999999 1.5\n");
    auto stale = cedar({"run"});
    EXPECT_NE(stale.out.find(fmt::format(" '{}' refers to 999999999 that isn't running\n", pid_file().string())),
              std::string::npos)
        << stale.out;
    EXPECT_EQ(stale.status, 0);

    // No number stands before the space, so the file names no process that could be looked up. The
    // daemon refuses to start and leaves the file untouched.
    write_file_text(pid_file(), "abc 1.0");
    auto invalid = cedar({"run"});
    EXPECT_EQ(invalid.err, fmt::format("Error: found invalid PID file in {}\n", pid_file().string()));
    EXPECT_EQ(invalid.status, 1);
    EXPECT_EQ(read_file_text(pid_file()), "abc 1.0");
}

}  // namespace
}  // namespace cedar::testing
