/*
 * Keeps one live daemon per PID file, using the recorded process ID and start time to tell a
 * running owner from a stale entry. check_pid_process drives the sequence: claim_pid_file, then
 * the caller's work, then remove_pid_file. Claiming and removing each take the same lock through
 * take_lock and hold it in a local PidLock, so it is released when that coroutine ends, by return
 * or by exception. Failures reach the caller as exceptions.
 */
#include "cli/pid_file.h"

#include "cli/process_table.h"
#include "fs/files.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace cedar::cli {

namespace {

// How often a held lock is tried again.
constexpr double lock_retry_interval = 0.05;

// Start times agree when they differ by less than this. The boot time they are computed from
// is derived from the wall clock, which may have been adjusted since the file was written.
constexpr double start_time_tolerance = 1.0;

// The suffix is appended to the file name itself, giving "running.process.lock" beside
// "running.process". The lock needs its own file because the PID file is deleted and created anew,
// and a flock belongs to the opened file, not to its name.
std::filesystem::path lock_path(const std::filesystem::path& pid_file) {
    auto path = pid_file;
    path += ".lock";
    return path;
}

// The exclusive lock on the PID file's lock file, released when dropped.
class PidLock {
public:
    explicit PidLock(cedar::fs::UniqueFd fd) : fd_(std::move(fd)) {}
    PidLock(PidLock&&) = default;
    ~PidLock() {
        if (fd_) {
            ::flock(fd_.get(), LOCK_UN);
        }
    }

private:
    cedar::fs::UniqueFd fd_;
};

// Polls with a non-blocking flock, because a blocking one would stall the whole event loop. With
// 2.0 seconds and a 0.05 second pause that makes about 40 tries. `pid_file` is a reference used
// across suspensions, so the caller must keep the path alive; both callers hold it by value in
// their own coroutine frames.
asio::awaitable<PidLock> take_lock(const std::filesystem::path& pid_file, async::Clock& clock) {
    auto path = lock_path(pid_file);
    auto fd = cedar::fs::open_file(path, O_RDWR | O_CREAT, 0600);
    double deadline = clock.now() + pid_lock_timeout;
    while (true) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            co_return PidLock(std::move(fd));
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            cedar::fs::throw_errno("cannot lock", path);
        }
        // Checked only after a failed try, so the lock is attempted at least once.
        if (clock.now() >= deadline) {
            throw ProcessInTheWay(pid_file);
        }
        co_await clock.sleep(lock_retry_interval);
    }
}

std::string strip(const std::string& text) {
    auto begin = text.find_first_not_of(" \t\n\r\f\v");
    if (begin == std::string::npos) {
        return {};
    }
    auto end = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(begin, end - begin + 1);
}

// Whether the process the PID file names is still the one that wrote it.
bool recorded_process_runs(const PidFileContent& content) {
    // Must come before the cast: with a 32-bit pid_t, 4294967297 would be cut down to 1 and match
    // a process that is always there. Zero and negative IDs pass the parser and count as stale
    // here.
    if (content.pid < 1 || content.pid > std::numeric_limits<pid_t>::max()) {
        return false;
    }
    auto pid = static_cast<pid_t>(content.pid);
    if (!process_exists(pid)) {
        return false;
    }
    auto started = process_start_time(pid);
    // Without a readable start time (another user's process behind a restricted /proc) the
    // process may well be the daemon; refusing is the safe answer.
    return !started || std::fabs(*started - content.start_time) < start_time_tolerance;
}

}  // namespace

ProcessInTheWay::ProcessInTheWay(const std::filesystem::path& pid_file)
    : std::runtime_error(fmt::format("Another process is still locking {}", pid_file.string())) {}

InvalidPidFile::InvalidPidFile(const std::filesystem::path& pid_file)
    : std::runtime_error(fmt::format("found invalid PID file in {}", pid_file.string())) {}

AlreadyRunning::AlreadyRunning(pid_t pid)
    : std::runtime_error(fmt::format("A process is already running as PID {}", pid)), pid(pid) {}

CannotRemovePidFile::CannotRemovePidFile(const std::filesystem::path& pid_file, const std::string& error_text)
    : std::runtime_error(fmt::format("Couldn't remove '{}': {}.", pid_file.string(), error_text)) {}

PidFileContent parse_pid_file(const std::string& text, const std::filesystem::path& pid_file) {
    std::istringstream in(strip(text));
    std::vector<std::string> fields;
    for (std::string field; in >> field;) {
        fields.push_back(field);
    }
    if (fields.size() != 2) {
        throw InvalidPidFile(pid_file);
    }
    PidFileContent content;
    char* end = nullptr;
    // strtoll and strtod set errno only on failure, so an older error must be cleared before each
    // call. The check of `end` rejects trailing characters, as in "4711x".
    errno = 0;
    content.pid = std::strtoll(fields[0].c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        throw InvalidPidFile(pid_file);
    }
    errno = 0;
    content.start_time = std::strtod(fields[1].c_str(), &end);
    if (errno != 0 || *end != '\0') {
        throw InvalidPidFile(pid_file);
    }
    return content;
}

std::string format_pid_file(pid_t pid, double start_time) {
    auto time = fmt::format("{}", start_time);
    // fmt writes a whole number without a point; the file always holds a floating-point one.
    if (time.find_first_of(".en") == std::string::npos) {
        // 1702440000 becomes 1702440000.0, while 1702440000.25 and 1e+20 stay as they are.
        time += ".0";
    }
    return fmt::format("{} {}\n", pid, time);
}

// The check, the removal of a stale file and the write share one lock, so two starting daemons
// cannot both find the file stale and both claim it. A malformed file is not replaced:
// InvalidPidFile leaves it in place and ends the start.
asio::awaitable<void> claim_pid_file(std::filesystem::path pid_file, async::Clock& clock, log::PlainLog& log) {
    auto lock = co_await take_lock(pid_file, clock);
    std::error_code ec;
    if (std::filesystem::exists(pid_file, ec)) {
        auto content = parse_pid_file(cedar::fs::read_file(pid_file), pid_file);
        if (recorded_process_runs(content)) {
            throw AlreadyRunning(static_cast<pid_t>(content.pid));
        }
        log.log(log::LogLevel::info, fmt::format("'{}' refers to {} that isn't running", pid_file.string(), content.pid));
        std::filesystem::remove(pid_file);
    }
    auto self = ::getpid();
    // Without its own start time the daemon could not be told from a later process with the same
    // ID, so nothing is written.
    auto started = process_start_time(self);
    if (!started) {
        throw std::runtime_error("cannot read this process's start time from /proc");
    }
    constexpr auto readable = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                              std::filesystem::perms::group_read | std::filesystem::perms::others_read;
    cedar::fs::write_file_atomically(pid_file, format_pid_file(self, *started), readable);
}

asio::awaitable<void> remove_pid_file(std::filesystem::path pid_file, async::Clock& clock, log::PlainLog& log) {
    log.log(log::LogLevel::debug, fmt::format("Removing {}", pid_file.string()));
    auto lock = co_await take_lock(pid_file, clock);
    std::error_code ec;
    // remove() returns false with no error code when the file is already gone; that case gets an
    // error code of its own so that the exception has a reason to show.
    if (!std::filesystem::remove(pid_file, ec) || ec) {
        if (!ec) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        throw CannotRemovePidFile(pid_file, ec.message());
    }
}

asio::awaitable<void> check_pid_process(std::filesystem::path pid_file, async::Clock& clock, log::PlainLog& log,
                                        std::function<asio::awaitable<void>()> work) {
    co_await claim_pid_file(pid_file, clock, log);
    co_await work();
    co_await remove_pid_file(pid_file, clock, log);
}

}  // namespace cedar::cli
