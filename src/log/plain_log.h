// The daemon's log as plain text on its standard output: one event per line, stamped with the
// local time and its offset from UTC.
//
//   2026-12-13T03:40:07+0100 Connected to 3 storage-servers
//
// An event that carries a failure is followed by one line per failure in its chain, the
// outermost first: "{type}: {text}". Every level is written; the level is not shown.
//
// Runs on the loop thread. Secrets must not be passed in: lines are written as given.
#pragma once

#include "async/clock.h"

#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace cedar::log {

enum class LogLevel { debug, info, warn, error, critical };

// One event's line(s), each ending in "\n". `time` is seconds since the Unix epoch, shown to
// the second in the process's local time zone; an event without a time shows "-".
std::string plain_log_line(std::optional<double> time, std::string_view text,
                           const std::exception_ptr& failure = nullptr);

class PlainLog {
public:
    // Neither `out` nor `clock` is owned; both must outlive the log.
    PlainLog(std::ostream& out, const async::Clock& clock) : out_(out), clock_(clock) {}

    void log(LogLevel level, std::string_view text);
    void log_failure(LogLevel level, std::string_view text, const std::exception_ptr& failure);

private:
    std::ostream& out_;
    const async::Clock& clock_;
};

}  // namespace cedar::log
