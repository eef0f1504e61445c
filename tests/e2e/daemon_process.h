// A `cedar-folder run` daemon as a real process, for tests that drive it through its API the
// way the command line does: started on a configuration directory, its output appended to a
// log file (a pipe nobody reads would stall a talkative daemon), stopped in order by closing
// its standard input, or killed without warning.
#pragma once

#include "cli/api_client.h"

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace cedar::testing {

class DaemonProcess {
public:
    // Nothing starts yet. `config_dir` was made by `cedar-folder init`.
    explicit DaemonProcess(std::filesystem::path config_dir);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Starts the daemon and waits (at most a minute) until it has made its first poll of the
    // node; throws, with the log, when it ends or stays silent instead.
    void start();
    // Closes its standard input and waits for it to exit; returns the exit status.
    int stop();
    // SIGKILL: no shutdown step runs.
    void kill();
    bool running() const { return pid_ > 0; }
    // The process id while it runs (for /proc/PID/status), else -1.
    pid_t pid() const { return pid_; }

    // A client for the running daemon's published endpoint, with its API token.
    cli::CedarFolderClient client(asio::io_context& io) const;

    const std::filesystem::path& config_dir() const { return config_dir_; }
    std::filesystem::path log_file() const { return config_dir_.parent_path() / (config_dir_.filename().string() + ".log"); }
    std::string log() const;

private:
    std::filesystem::path config_dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

}  // namespace cedar::testing
