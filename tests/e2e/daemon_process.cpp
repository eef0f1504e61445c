/*
 * Runs `cedar-folder run` as a child process and follows it through two channels: a pipe whose
 * write end feeds its standard input, and a log file that takes both its output streams. The
 * methods share pid_: start() sets it, and each path that reaps the child puts it back to -1,
 * after which start() may be called again. client() needs no channel of its own, as it reads the
 * endpoint and token from files in the configuration directory.
 */
#include "daemon_process.h"

#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace cedar::testing {

namespace fs = std::filesystem;

DaemonProcess::DaemonProcess(fs::path config_dir) : config_dir_(std::move(config_dir)) {}

DaemonProcess::~DaemonProcess() {
    if (running()) {
        kill();
    }
}

std::string DaemonProcess::log() const { return fs::exists(log_file()) ? read_file_text(log_file()) : std::string(); }

void DaemonProcess::start() {
    if (running()) {
        throw std::logic_error("the daemon runs already");
    }
    // The log is appended to across restarts, so only text past this offset comes from the new
    // process; an earlier run's line would otherwise end the wait below at once.
    auto log_offset = log().size();
    int in[2];
    // Close-on-exec keeps the write end out of the child. If the child held a copy, closing stdin_
    // in stop() would never give it end of file. The copy made on descriptor 0 stays open.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    auto log_path = log_file().string();
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order added, so descriptor 1 is already the log here.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args{cedar_folder_program().string(), "--config", config_dir_.string(), "run"};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    stdin_ = in[1];
    if (failed != 0) {
        pid_ = -1;
        ::close(stdin_);
        throw std::runtime_error("cannot start cedar-folder run");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (log().find(" storage-servers\n", log_offset) == std::string::npos) {
        int status = 0;
        // Zero means still running; the pid means the child has ended and is now reaped.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ::close(stdin_);
            throw std::runtime_error("the daemon ended while starting:\n" + log().substr(log_offset));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill();
            throw std::runtime_error("the daemon did not start:\n" + log().substr(log_offset));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int DaemonProcess::stop() {
    if (!running()) {
        return -1;
    }
    ::close(stdin_);
    stdin_ = -1;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            throw std::runtime_error("the daemon did not stop within a minute");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void DaemonProcess::kill() {
    if (!running()) {
        return;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(stdin_);
    stdin_ = -1;
    pid_ = -1;
}

cli::CedarFolderClient DaemonProcess::client(asio::io_context& io) const {
    auto endpoint = read_file_text(config_dir_ / "api_client_endpoint");
    while (!endpoint.empty() && endpoint.back() == '\n') {
        endpoint.pop_back();
    }
    auto token = read_file_text(config_dir_ / "api_token");
    // The token is captured by value, so this client keeps the one read here.
    return cli::CedarFolderClient(cli::create_http_client(io.get_executor(), endpoint),
                                     [token] { return token; });
}

}  // namespace cedar::testing
