// Test fixtures around the reference Magic Wormhole programs installed from Debian (used by the
// wormhole client's interoperability tests and by the invite tests of the daemon): the
// mailbox server, started on 127.0.0.1 on a free port, and the `wormhole` command-line client.
// Both run as child processes whose output goes to a file; every wait is bounded, and a child
// still running when its handle goes away is killed and reaped.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cedar::wormhole::testing {

class ChildProcess {
public:
    // Starts `argv` (argv[0] a full path) with stdin from /dev/null and stdout and stderr in a
    // file; `environment` entries ("NAME=value") are added to ours.
    explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Everything the child wrote so far.
    std::string output() const;

    // Waits until the output contains `text`; false when `timeout` passed or the child ended first.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);

    // The exit status once the child ended, or nothing when it still runs after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

    // Terminates the child (its whole process group) and reaps it.
    void kill();

private:
    bool exited();

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path output_path_;
};

// The reference mailbox server on `interface` (127.0.0.1 unless said), on a port the system
// picked.
class MailboxServer {
public:
    explicit MailboxServer(const std::string& interface = "127.0.0.1");
    const std::string& url() const { return url_; }
    std::string output() const { return process_.output(); }

private:
    ChildProcess process_;
    std::string url_;
};

// Arguments for the reference `wormhole` client talking to `mailbox_url` only; its transit
// relay points at a closed local port so that it never reaches beyond this machine.
std::vector<std::string> wormhole_cli(const std::string& mailbox_url, std::vector<std::string> arguments);

// The URL of a mailbox server that cannot be reached: a local port nobody listens on.
std::string unreachable_url();

}  // namespace cedar::wormhole::testing
