// The PID file that keeps two daemons from running on one configuration directory.
//
// The PID file ("running.process" in the configuration directory) holds the daemon's process
// ID, one space, the process's start time in seconds since the epoch, and "\n":
// "4711 1702440000.25\n". Every check, write and removal of it happens under an exclusive
// advisory lock (flock) on the file of the same name with ".lock" appended, so that a daemon
// starting while another is stopping sees either the file or its absence, never a half-written
// file. The lock is held only for those few file operations, never while the daemon runs.
//
// A PID file whose process no longer runs is stale and replaced. So is one whose process ID
// now belongs to a different process: the recorded start time tells them apart, since after a
// crash and a restart (a reboot, a container) the recorded ID is often in use again by some
// other process, often by the new daemon itself.
//
// Runs on the loop thread; waiting for the lock sleeps on the given clock.
#pragma once

#include "async/asio.h"
#include "async/clock.h"
#include "log/plain_log.h"

#include <filesystem>
#include <functional>
#include <stdexcept>

#include <sys/types.h>

namespace cedar::cli {

// How long to wait for the lock before giving up.
inline constexpr double pid_lock_timeout = 2.0;

// The lock could not be taken within `pid_lock_timeout`.
class ProcessInTheWay : public std::runtime_error {
public:
    explicit ProcessInTheWay(const std::filesystem::path& pid_file);
};

// The PID file is not an integer and a floating-point number separated by white space.
class InvalidPidFile : public std::runtime_error {
public:
    explicit InvalidPidFile(const std::filesystem::path& pid_file);
};

// The PID file names a daemon that is running.
class AlreadyRunning : public std::runtime_error {
public:
    explicit AlreadyRunning(pid_t pid);
    pid_t pid;
};

class CannotRemovePidFile : public std::runtime_error {
public:
    CannotRemovePidFile(const std::filesystem::path& pid_file, const std::string& error_text);
};

// What a PID file records.
struct PidFileContent {
    long long pid = 0;
    double start_time = 0;
};

// Parses the content of `pid_file` (surrounding white space ignored); InvalidPidFile otherwise.
PidFileContent parse_pid_file(const std::string& text, const std::filesystem::path& pid_file);

// "{pid} {start time}\n", the start time in the shortest form that reads back exactly.
std::string format_pid_file(pid_t pid, double start_time);

// On entry: takes the lock; replaces a stale PID file (logging "'{path}' refers to {pid} that
// isn't running") or fails when its daemon runs; writes this process's PID file; releases
// the lock.
asio::awaitable<void> claim_pid_file(std::filesystem::path pid_file, async::Clock& clock, log::PlainLog& log);

// On normal exit: logs "Removing {path}", takes the lock, deletes the PID file
// (CannotRemovePidFile when that fails) and releases the lock.
asio::awaitable<void> remove_pid_file(std::filesystem::path pid_file, async::Clock& clock, log::PlainLog& log);

// Claims the PID file, runs `work`, and removes the PID file when `work` completes. When
// `work` fails the PID file stays; the next start finds its process gone and replaces it.
asio::awaitable<void> check_pid_process(std::filesystem::path pid_file, async::Clock& clock, log::PlainLog& log,
                                        std::function<asio::awaitable<void>()> work);

}  // namespace cedar::cli
