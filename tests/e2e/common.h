// What several end-to-end tests share about the daemons they watch from outside: the folder's
// name, a wait on a condition another process makes true, and readings of a daemon's events
// and memory.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace cedar::testing {

// The name every e2e test gives the folder it shares.
inline const std::string folder_name = "shared";

// Polls `done` until it holds (true) or `guard` has passed (false). For conditions that only
// another process changes, which no event of this process announces.
inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Whether the status events hold an error whose summary starts with `prefix`.
inline bool has_error(const nlohmann::json& events, const std::string& prefix) {
    for (const auto& event : events) {
        if (event.at("kind") == "error-occurred" && event.at("summary").get<std::string>().starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// The process's peak resident memory in kB (VmHWM), or -1 when it cannot be read.
inline long peak_memory_kb(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

}  // namespace cedar::testing
