/*
 * Tests how a daemon claims, keeps and removes the file that names its process, using real files,
 * real child processes and a clock moved by hand. The file holds a process ID and that process's
 * start time; a claim is refused when both match a running process, and the file is replaced when
 * the process is gone or the times differ. A lock file beside it keeps claims apart, and a claim
 * gives up on it after two seconds.
 */
#include "cli/pid_file.h"
#include "cli/process_table.h"

#include "config/temp_dir.h"
#include "daemon/child_process.h"
#include "fs/files.h"
#include "support/loop.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <vector>

namespace cedar::cli {
namespace {

using cedar::testing::ChildProcess;
using cedar::testing::run;
using cedar::testing::start;

// The order of the members matters: the clock uses io, the log uses output and the clock, and the
// path lies inside dir.
struct PidFileFixture : ::testing::Test {
    asio::io_context io;
    async::ManualClock clock{io, 1797129607.0};
    std::ostringstream output;
    log::PlainLog log{output, clock};
    cedar::testing::TempDir dir;
    std::filesystem::path pid_file = dir / "running.process";

    void write_pid_file(const std::string& text) { fs::write_file_atomically(pid_file, text, std::filesystem::perms::owner_all); }
    std::string pid_file_text() { return fs::read_file(pid_file); }
    // What the file has to contain after this process claimed it. The start time can be read
    // without a check because the process asked about is the running one.
    std::string own_pid_file() { return format_pid_file(::getpid(), *process_start_time(::getpid())); }

    // Claims the PID file and returns the error text, or "" when the claim succeeded.
    std::string claim() {
        try {
            run(io, claim_pid_file(pid_file, clock, log));
            return "";
        } catch (const std::exception& error) {
            return error.what();
        }
    }
};

TEST(PidFileFormat, parses_an_integer_and_a_floating_point_number_and_nothing_else) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Leading blanks, a tab between the fields and an exponent are accepted. Refused are a missing
    // or third field, text that is no number, empty text and a process ID with a fraction.
    const std::vector<Case> cases = {
        {"4711 1702440000.25\n", true}, {"  4711\t1702440000 ", true}, {"4711 1.7e9", true},
        {"123", false},                 {"abc 1.0", false},           {"4711 abc", false},
        {"4711 1.0 3", false},          {"", false},                  {"4711.5 1.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.valid) {
            EXPECT_EQ(parse_pid_file(c.text, "/x/running.process").pid, 4711);
        } else {
            try {
                parse_pid_file(c.text, "/x/running.process");
                ADD_FAILURE() << "accepted";
            } catch (const InvalidPidFile& error) {
                EXPECT_STREQ(error.what(), "found invalid PID file in /x/running.process");
            }
        }
    }
}

// A whole start time keeps its ".0". The last check compares floating-point numbers exactly: a
// time that lost digits in the file would no longer match its own process, and a running daemon
// would look like a stranger.
TEST(PidFileFormat, writes_the_shortest_floating_point_form) {
    EXPECT_EQ(format_pid_file(4711, 1702440000.25), "4711 1702440000.25\n");
    EXPECT_EQ(format_pid_file(4711, 1702440000.0), "4711 1702440000.0\n");
    auto started = process_start_time(::getpid());
    ASSERT_TRUE(started);
    EXPECT_EQ(parse_pid_file(format_pid_file(::getpid(), *started), "p").start_time, *started);
}

TEST_F(PidFileFixture, a_claimed_pid_file_names_this_process_until_removed) {
    EXPECT_EQ(claim(), "");
    EXPECT_EQ(pid_file_text(), own_pid_file());
    // A claim that finds no earlier file logs nothing.
    EXPECT_EQ(output.str(), "");

    run(io, remove_pid_file(pid_file, clock, log));
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    EXPECT_NE(output.str().find(fmt::format(" Removing {}\n", pid_file.string())), std::string::npos);

    // A second removal has to fail loudly, since the file should still be there when its owner
    // removes it.
    try {
        run(io, remove_pid_file(pid_file, clock, log));
        ADD_FAILURE() << "removed a missing PID file";
    } catch (const CannotRemovePidFile& error) {
        EXPECT_EQ(error.what(), fmt::format("Couldn't remove '{}': No such file or directory.", pid_file.string()));
    }
}

// The recorded ID and start time both belong to a living child, so the claim fails and must leave
// the file as it was.
TEST_F(PidFileFixture, a_running_daemon_keeps_its_pid_file) {
    ChildProcess daemon(cedar::testing::waiting_command());
    auto recorded = format_pid_file(daemon.pid(), *process_start_time(daemon.pid()));
    write_pid_file(recorded);

    EXPECT_EQ(claim(), fmt::format("A process is already running as PID {}", daemon.pid()));
    EXPECT_EQ(pid_file_text(), recorded);
}

TEST_F(PidFileFixture, a_pid_file_of_a_process_that_is_gone_is_replaced) {
    ChildProcess daemon(cedar::testing::waiting_command());
    auto pid = daemon.pid();
    // The start time has to be read before the child is ended, as it can't be looked up
    // afterwards.
    write_pid_file(format_pid_file(pid, *process_start_time(pid)));
    daemon.end();

    EXPECT_EQ(claim(), "");
    EXPECT_EQ(pid_file_text(), own_pid_file());
    // The expected line can be built from clock.now() because the hand-moved clock has stood still
    // since the claim.
    EXPECT_EQ(output.str(),
              log::plain_log_line(clock.now(), fmt::format("'{}' refers to {} that isn't running", pid_file.string(), pid)));
}

// After a crash and a restart the recorded ID often belongs to another process (this very
// daemon, in a container). Its start time differs, so it is not the daemon that wrote the file.
TEST_F(PidFileFixture, a_pid_now_used_by_another_process_is_replaced) {
    ChildProcess other(cedar::testing::waiting_command());
    // The ID is alive but the start time is off by 3600, so the file can't have been written by
    // this child and is replaced.
    write_pid_file(format_pid_file(other.pid(), *process_start_time(other.pid()) - 3600));
    EXPECT_EQ(claim(), "");
    EXPECT_EQ(pid_file_text(), own_pid_file());

    // The same with this process's own ID: without the comparison of start times the claim would
    // report itself as already running.
    write_pid_file(format_pid_file(::getpid(), *process_start_time(::getpid()) - 3600));
    EXPECT_EQ(claim(), "");
    EXPECT_EQ(pid_file_text(), own_pid_file());
}

// Its content can't show whether a daemon is still running, so the claim fails and the text is
// left untouched.
TEST_F(PidFileFixture, an_invalid_pid_file_stays_until_removed_by_hand) {
    write_pid_file("abc 1.0");
    EXPECT_EQ(claim(), fmt::format("found invalid PID file in {}", pid_file.string()));
    EXPECT_EQ(pid_file_text(), "abc 1.0");
}

// The hand-moved clock crosses the limit without real waiting: at 1.9 seconds the claim is still
// pending, and at 1.9 + 0.2 = 2.1 it has failed.
TEST_F(PidFileFixture, a_lock_held_by_another_process_for_two_seconds_is_in_the_way) {
    auto lock_file = pid_file.string() + ".lock";
    ChildProcess holder(cedar::testing::lock_holding_command(lock_file));
    // Waits until the child reports that it holds the lock; otherwise the claim could get there
    // first.
    ASSERT_EQ(holder.read_line(), "locked");

    // Started and not run to its end, because it waits for a clock that only the lines below move.
    // The local name hides the fixture's claim().
    auto claim = start(io, claim_pid_file(pid_file, clock, log));
    clock.advance(1.9);
    EXPECT_FALSE(claim.done());
    clock.advance(0.2);
    ASSERT_TRUE(claim.done());
    try {
        claim.result().get();
        ADD_FAILURE() << "claimed a locked PID file";
    } catch (const ProcessInTheWay& error) {
        EXPECT_EQ(error.what(), fmt::format("Another process is still locking {}", pid_file.string()));
    }
    // The claim failed before it wrote anything.
    EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST_F(PidFileFixture, a_lock_released_within_two_seconds_is_taken) {
    auto lock_file = pid_file.string() + ".lock";
    ChildProcess holder(cedar::testing::lock_holding_command(lock_file));
    ASSERT_EQ(holder.read_line(), "locked");

    auto claim = start(io, claim_pid_file(pid_file, clock, log));
    clock.advance(1.0);
    // Ending the holder releases its lock. The claim has to notice within the next half second, at
    // 1.5 of its 2 seconds, so it looks at the lock repeatedly and not just at the limit.
    holder.end();
    clock.advance(0.5);
    ASSERT_TRUE(claim.done());
    claim.result().get();
    EXPECT_EQ(pid_file_text(), own_pid_file());
}

// While the work runs the file exists. After a normal return it is removed; after an exception it
// stays, still naming this process, and the exception reaches the caller.
TEST_F(PidFileFixture, the_pid_file_is_removed_after_the_work_but_kept_when_it_fails) {
    bool saw_pid_file = false;
    run(io, check_pid_process(pid_file, clock, log, [&]() -> asio::awaitable<void> {
            saw_pid_file = std::filesystem::exists(pid_file);
            co_return;
        }));
    EXPECT_TRUE(saw_pid_file);
    EXPECT_FALSE(std::filesystem::exists(pid_file));

    EXPECT_THROW(run(io, check_pid_process(pid_file, clock, log,
                                           []() -> asio::awaitable<void> {
                                               throw std::runtime_error("daemon failed");
                                               // Never reached, but it makes the lambda a
                                               // coroutine, so that the exception is thrown when
                                               // the work is awaited and not when the lambda is
                                               // called.
                                               co_return;
                                           })),
                 std::runtime_error);
    EXPECT_EQ(pid_file_text(), own_pid_file());
}

}  // namespace
}  // namespace cedar::cli
