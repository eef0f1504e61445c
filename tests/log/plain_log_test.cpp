/*
 * Checks the plain text log: plain_log_line() formats one event from an optional time, a text and
 * an optional exception, and PlainLog writes such lines to a stream with the time of the clock it
 * is given. The time is shown in the process's local zone, so tests that print one first fix the
 * zone with a TimeZone object, which puts the old setting back when it is destroyed.
 */
#include "log/plain_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace cedar::log {
namespace {

// Sets the process's time zone for one test (a POSIX TZ rule, so no zone database is needed).
class TimeZone {
public:
    explicit TimeZone(const char* rule) {
        // Copied into a string because the setenv call below may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        ::setenv("TZ", rule, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, in which case the destructor unsets it again.
    std::optional<std::string> old_;
};

// 2026-12-13T02:40:07.75Z
constexpr double event_time = 1797129607.75;

TEST(PlainLogLine, shows_local_time_to_the_second_with_the_utc_offset) {
    struct Case {
        const char* zone;
        const char* line;
    };
    // POSIX rules count hours west of UTC as positive, so "CET-1" is +0100 and "EST5" is -0500,
    // which moves 02:40 back to 21:40 the day before. The .75 of a second is dropped, not rounded
    // up to 08.
    for (const auto& c : {Case{"UTC0", "2026-12-13T02:40:07+0000 hello\n"},
                          Case{"CET-1", "2026-12-13T03:40:07+0100 hello\n"},
                          Case{"EST5", "2026-12-12T21:40:07-0500 hello\n"},
                          Case{"IST-5:30", "2026-12-13T08:10:07+0530 hello\n"}}) {
        TimeZone zone(c.zone);
        EXPECT_EQ(plain_log_line(event_time, "hello"), c.line) << c.zone;
    }
}

TEST(PlainLogLine, an_event_without_a_time_shows_a_dash) {
    EXPECT_EQ(plain_log_line(std::nullopt, "Completed initial Cedar Folder setup"),
              "- Completed initial Cedar Folder setup\n");
}

TEST(PlainLogLine, a_failure_follows_on_its_own_lines_outermost_first) {
    TimeZone zone("UTC0");
    std::exception_ptr failure;
    try {
        try {
            throw std::invalid_argument("bad endpoint");
        } catch (...) {
            // Thrown inside the handler, so the exception being handled, "bad endpoint", is stored
            // within the new one.
            std::throw_with_nested(std::runtime_error("cannot listen"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    auto text = plain_log_line(event_time, "Unhandled error", failure);
    // With no newline, find gives npos, npos + 1 wraps to 0 and the empty string fails the
    // comparison.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "2026-12-13T02:40:07+0000 Unhandled error\n");
    auto outer = text.find("cannot listen\n");
    auto inner = text.find("bad endpoint\n");
    EXPECT_NE(outer, std::string::npos);
    // Needed before the order check, since a missing inner text gives npos, which is greater than
    // any position.
    EXPECT_NE(inner, std::string::npos);
    EXPECT_LT(outer, inner);
    EXPECT_EQ(text.back(), '\n');
}

TEST(PlainLog, writes_every_level_at_the_clock_time) {
    TimeZone zone("UTC0");
    asio::io_context io;
    async::ManualClock clock(io, event_time);
    std::ostringstream out;
    PlainLog log(out, clock);
    log.log(LogLevel::debug, "Removing /c/running.process");
    clock.advance(60);
    log.log(LogLevel::info, "Connected to 2 storage-servers");
    clock.advance(1);
    log.log(LogLevel::warn, "NOTE: not currently connected to enough storage-servers");
    log.log(LogLevel::error, "Poll failed");
    log.log(LogLevel::critical, "Stopping");
    // The clock starts at 02:40:07.75; 60 seconds give 02:41:07 and one more gives 02:41:08,
    // shared by the last three lines. Debug output is written too, and no line names its level.
    EXPECT_EQ(out.str(),
              "2026-12-13T02:40:07+0000 Removing /c/running.process\n"
              "2026-12-13T02:41:07+0000 Connected to 2 storage-servers\n"
              "2026-12-13T02:41:08+0000 NOTE: not currently connected to enough storage-servers\n"
              "2026-12-13T02:41:08+0000 Poll failed\n"
              "2026-12-13T02:41:08+0000 Stopping\n");
}

}  // namespace
}  // namespace cedar::log
