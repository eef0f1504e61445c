/*
 * Formats each log event as text and flushes it to the stream at once. Both logging methods stamp
 * it from the clock and share one formatter, which appends the failure chain.
 */
#include "log/plain_log.h"

#include "log/log.h"

#include <cmath>
#include <ctime>
#include <string>

namespace cedar::log {

namespace {

std::string local_time_text(double time) {
    // Rounding down keeps times before the epoch in their own second: -0.5 becomes -1, not 0.
    auto seconds = static_cast<std::time_t>(std::floor(time));
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) {
        return "-";
    }
    char buffer[64];
    auto length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S%z", &local);
    return length == 0 ? std::string("-") : std::string(buffer, length);
}

void append_failure_chain(std::string& out, const std::exception_ptr& failure) {
    out += log::error_type(failure);
    out += ": ";
    out += log::error_text(failure);
    out += "\n";
    // An inner exception is reached by rethrowing: `rethrow_if_nested` throws it into the
    // recursion, or returns when there is none. A failure not derived from std::exception ends the
    // chain.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        try {
            std::rethrow_if_nested(error);
        } catch (...) {
            append_failure_chain(out, std::current_exception());
        }
    } catch (...) {
    }
}

}  // namespace

std::string plain_log_line(std::optional<double> time, std::string_view text, const std::exception_ptr& failure) {
    std::string line = time && std::isfinite(*time) ? local_time_text(*time) : std::string("-");
    line += " ";
    line += text;
    line += "\n";
    if (failure) {
        append_failure_chain(line, failure);
    }
    return line;
}

void PlainLog::log(LogLevel, std::string_view text) {
    out_ << plain_log_line(clock_.now(), text) << std::flush;
}

void PlainLog::log_failure(LogLevel, std::string_view text, const std::exception_ptr& failure) {
    out_ << plain_log_line(clock_.now(), text, failure) << std::flush;
}

}  // namespace cedar::log
