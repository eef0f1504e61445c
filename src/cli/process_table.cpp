#include "cli/process_table.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <unistd.h>

namespace cedar::cli {

namespace {

std::optional<long long> boot_time() {
    std::ifstream in("/proc/stat");
    std::string key;
    long long value = 0;
    while (in >> key) {
        if (key == "btime" && in >> value) {
            return value;
        }
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

}  // namespace

bool process_exists(pid_t pid) {
    // kill() with pid 0 or -1 would address process groups; those never name one process.
    if (pid < 1) {
        return false;
    }
    // Signal 0 only checks; EPERM means the process exists but belongs to someone else.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<double> process_start_time(pid_t pid) {
    if (pid < 1) {
        return std::nullopt;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    // The command name (field 2) is in parentheses and may itself hold spaces and ")", so
    // the fields are counted from the last ")". The start time is field 22.
    auto close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    auto boot = boot_time();
    long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (!boot || ticks_per_second <= 0) {
        return std::nullopt;
    }
    try {
        auto ticks = std::stoull(field);
        return static_cast<double>(*boot) + static_cast<double>(ticks) / static_cast<double>(ticks_per_second);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace cedar::cli
