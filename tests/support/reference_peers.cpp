/*
 * Runs a program as a child process whose output goes to a temporary file, and builds on that a
 * mailbox server and the arguments for the `wormhole` client. Waiting is polling: every 20 ms the
 * file is read again or waitpid is asked without blocking, until a deadline. The exit status is
 * recorded once in status_; from then on neither waitpid nor a signal touches that pid again.
 */
#include "support/reference_peers.h"

#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace cedar::wormhole::testing {

namespace {

using namespace std::chrono_literals;

// mkstemp replaces the X's in place, so `pattern` holds the real name afterwards, and the file
// already exists when the child opens it.
std::filesystem::path fresh_output_file() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cedar-wormhole-XXXXXX").string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw std::runtime_error("cannot create an output file for a child process");
    }
    ::close(fd);
    return pattern;
}

// Binding to port 0 makes the system pick a free port. The acceptor closes on return, so nothing
// of ours listens there, which is what the callers want.
int free_local_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment)
    : output_path_(fresh_output_file()) {
    // Both pointer arrays are built before the fork, because allocating memory in the child would
    // not be async-signal-safe. They point into `argv` and `env_strings`, which must not change
    // from here on.
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    for (auto& e : environment) env_strings.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    std::string output = output_path_.string();

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // Parent and child both call setpgid, so the group exists whichever of them runs first; kill()
    // signals the group and relies on it.
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        ::setpgid(0, 0);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(output.c_str(), O_WRONLY | O_APPEND);
        // _exit skips the exit handlers and the stdio buffers copied from the parent. Status 126
        // means the redirection failed, 127 that the program could not be executed.
        if (in < 0 || out < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() {
    kill();
    std::error_code ignored;
    std::filesystem::remove(output_path_, ignored);
}

std::string ChildProcess::output() const {
    std::ifstream in(output_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ChildProcess::exited() {
    if (status_) return true;
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        // A child ended by a signal reports 128 plus its number, as a shell does: SIGTERM (15)
        // gives 143.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (done < 0) {
        // When waitpid itself fails, the child counts as ended with -1, so that the waits stop
        // instead of running to their timeout.
        status_ = -1;
    }
    return status_.has_value();
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (output().find(text) != std::string::npos) return true;
        // The child may have written the text between the read above and its end, so the file is
        // read once more.
        if (exited()) return output().find(text) != std::string::npos;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return status_;
}

void ChildProcess::kill() {
    // A pid of 0 would signal our own group and -1 would become process 1; a pid already reaped
    // may belong to another process.
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGTERM);
    if (!wait_for_exit(3s)) {
        ::kill(-pid_, SIGKILL);
        wait_for_exit(3s);
    }
}

MailboxServer::MailboxServer(const std::string& interface)
    : process_({CEDAR_PYTHON, "-m", "twisted", "wormhole-mailbox", "--port", "tcp:0:interface=" + interface,
                "--channel-db", ":memory:"},
               {"PYTHONUNBUFFERED=1"}) {
    // The server logs the port it was given; a loaded machine can take a while to start Python.
    if (!process_.wait_for_output("Site starting on ", 60s)) {
        throw std::runtime_error("the mailbox server did not start:\n" + process_.output());
    }
    const std::string marker = "Site starting on ";
    std::string log = process_.output();
    // For "Site starting on 40123" `at` is the index of the 4 and `digits` that of the first
    // character after the 3, so the port is 40123.
    auto at = log.find(marker) + marker.size();
    auto digits = log.find_first_not_of("0123456789", at);
    if (digits == at) {
        throw std::runtime_error("the mailbox server did not report its port:\n" + log);
    }
    url_ = "ws://" + interface + ":" + log.substr(at, digits - at) + "/v1";
}

std::vector<std::string> wormhole_cli(const std::string& mailbox_url, std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"/usr/bin/wormhole", "--relay-url", mailbox_url, "--transit-helper",
                                     "tcp:127.0.0.1:" + std::to_string(free_local_port())};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

std::string unreachable_url() { return "ws://127.0.0.1:" + std::to_string(free_local_port()) + "/v1"; }

}  // namespace cedar::wormhole::testing
