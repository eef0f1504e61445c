// Where failures that nobody owns end up: the structured log.
//
// The event-loop toolkit sits below the log, so a task group whose child fails with nobody to
// hand the failure to, a periodic job without a failure sink, a failed rollback or a shutdown
// that overran call async's process-wide unhandled-failure handler. Each executable's main()
// calls `log_unhandled_failures()` at start-up to point that handler here.
#pragma once

#include <exception>
#include <ostream>

namespace cedar::log {

// Each unhandled failure becomes a message of type "async:unhandled-failure" with the error's
// type and text. While no log destination is registered it is written as one line to
// `fallback` instead, so that it is never lost. `fallback` must outlive the handler.
void log_unhandled_failures(std::ostream& fallback);

// What the installed handler does with one failure.
void write_unhandled_failure(const std::exception_ptr& error, std::ostream& fallback);

}  // namespace cedar::log
