// Another process for the PID-file tests: started with a pipe on its standard input (closing
// it ends the usual commands) and, optionally, one on its standard output to wait for a line.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace cedar::testing {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (failed != 0) {
            throw std::runtime_error("cannot start " + args.front());
        }
    }
    ~ChildProcess() { end(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Blocks until the child writes a line (or closes its output); returns it without "\n".
    std::string read_line() {
        std::string line;
        char c = 0;
        while (::read(stdout_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }

    // Closes its standard input and reaps it: afterwards no process has its ID (until the
    // system hands the ID out again). Returns its exit status (128 + the signal number when a
    // signal ended it), or -1 when it was reaped already.
    int end() {
        close_stdin();
        return wait();
    }

    void close_stdin() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }

    // Waits for it to exit; its exit status as `end` gives it.
    int wait() {
        if (pid_ <= 0) {
            return -1;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        close_stdin();
        ::close(stdout_);
        stdout_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// A process that waits until its standard input closes.
inline std::vector<std::string> waiting_command() { return {"/bin/cat"}; }

// A process that holds the exclusive lock on `lock_file`, says "locked", and keeps it until its
// standard input closes.
inline std::vector<std::string> lock_holding_command(const std::string& lock_file) {
    return {"/usr/bin/flock", "--exclusive", lock_file, "/bin/sh", "-c", "echo locked; exec cat"};
}

}  // namespace cedar::testing
