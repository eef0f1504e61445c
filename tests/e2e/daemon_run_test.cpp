// `cedar-folder run` as a real process: its PID file, its orderly end at the end of standard
// input and on SIGTERM, and a second daemon on the same configuration.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <string>
#include <vector>

#include "daemon/child_process.h"
#include "process.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;

class DaemonRun : public ::testing::Test {
protected:
    DaemonRun() {
        fs::create_directories(temp_ / "node");
        auto init = cedar({"init", "-l", "tcp:0", "-n", (temp_ / "node").string()});
        EXPECT_EQ(init.status, 0) << init.out << init.err;
    }

    std::vector<std::string> arguments(std::vector<std::string> rest) const {
        rest.insert(rest.begin(), {"--config", (temp_ / "config").string()});
        return rest;
    }
    ProcessResult cedar(std::vector<std::string> rest) { return run_process(cedar_folder_program(), arguments(rest)); }

    // A daemon whose standard input the test holds open, once it has taken its PID file.
    std::unique_ptr<ChildProcess> start_daemon() {
        auto args = arguments({"run"});
        args.insert(args.begin(), cedar_folder_program().string());
        auto daemon = std::make_unique<ChildProcess>(args);
        auto line = daemon->read_line();
        EXPECT_NE(line.find(" waiting for the end of standard input"), std::string::npos) << line;
        return daemon;
    }

    fs::path pid_file() const { return temp_ / "config" / "running.process"; }

    TempDir temp_;
};

TEST_F(DaemonRun, an_empty_standard_input_starts_and_stops_the_daemon_in_order) {
    auto run = cedar({"run"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(fmt::format(" Removing {}\n", pid_file().string())), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(DaemonRun, a_second_daemon_is_refused_while_the_first_runs) {
    auto first = start_daemon();
    auto recorded = read_file_text(pid_file());
    EXPECT_TRUE(recorded.starts_with(fmt::format("{} ", first->pid()))) << recorded;

    auto second = cedar({"run"});
    EXPECT_EQ(second.err, fmt::format("Error: A process is already running as PID {}\n", first->pid()));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(read_file_text(pid_file()), recorded);

    EXPECT_EQ(first->end(), 0);
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(DaemonRun, sigterm_stops_the_daemon_in_order) {
    auto daemon = start_daemon();
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(DaemonRun, a_stale_pid_file_is_replaced_and_an_invalid_one_refused) {
    write_file_text(pid_file(), "999999999 1.5\n");
    auto stale = cedar({"run"});
    EXPECT_NE(stale.out.find(fmt::format(" '{}' refers to 999999999 that isn't running\n", pid_file().string())),
              std::string::npos)
        << stale.out;
    EXPECT_EQ(stale.status, 0);

    write_file_text(pid_file(), "abc 1.0");
    auto invalid = cedar({"run"});
    EXPECT_EQ(invalid.err, fmt::format("Error: found invalid PID file in {}\n", pid_file().string()));
    EXPECT_EQ(invalid.status, 1);
    EXPECT_EQ(read_file_text(pid_file()), "abc 1.0");
}

}  // namespace
}  // namespace cedar::testing
