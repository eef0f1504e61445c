/*
 * Sends a failure that no caller will handle to the structured log or, when the logger is not
 * enabled, to a stream chosen at start-up. The installed handler only forwards to the function
 * that makes this choice.
 */
#include "log/unhandled.h"

#include "async/task_group.h"
#include "log/log.h"
#include "log/redact.h"

#include <fmt/format.h>

namespace cedar::log {

void write_unhandled_failure(const std::exception_ptr& error, std::ostream& fallback) {
    auto& logger = Logger::instance();
    if (logger.enabled()) {
        logger.write(logger.top_level(), {{"message", "async:unhandled-failure"},
                                          {"error", error_type(error)},
                                          {"reason", error_text(error)},
                                          {"fields", Fields::object()}});
        return;
    }
    // The log's filter does not see this line, so it redacts the text itself.
    fallback << fmt::format("Unhandled failure ({}): {}\n", error_type(error), redact_text(error_text(error)));
    // Flushed at once, so the line is not left in the stream's buffer if the process ends soon
    // after.
    fallback.flush();
}

void log_unhandled_failures(std::ostream& fallback) {
    async::set_unhandled_failure_handler(
        [&fallback](std::exception_ptr error) { write_unhandled_failure(error, fallback); });
}

}  // namespace cedar::log
