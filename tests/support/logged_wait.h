// A piece of work for tests of task groups and services: it waits for a gate and records how
// it went, so a test can compare the order in which work began, ended and was cancelled.
#pragma once

#include "async/asio.h"
#include "async/completion.h"

#include <string>
#include <vector>

namespace cedar::testing {

// Records "{name} began", waits for `gate`, then records "{name} ended"; when the wait fails
// (a cancellation) it records "{name} cancelled" and rethrows. `log` must outlive the work.
inline asio::awaitable<void> logged_wait(async::Completion<void> gate, std::vector<std::string>& log,
                                         std::string name) {
    log.push_back(name + " began");
    try {
        co_await gate.wait();
    } catch (...) {
        log.push_back(name + " cancelled");
        throw;
    }
    log.push_back(name + " ended");
}

}  // namespace cedar::testing
