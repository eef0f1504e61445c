// A second process that holds a write transaction on a SQLite file: it begins
// "BEGIN IMMEDIATE", says so, and keeps the lock until released (or for a given time).
#pragma once

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace cedar::testing {

class LockHolder {
public:
    // Holds the lock until release(), or at most `hold_seconds`.
    LockHolder(const std::filesystem::path& database, double hold_seconds) {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
        std::string script =
            "import sqlite3, sys, select\n"
            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "c.execute('BEGIN IMMEDIATE TRANSACTION')\n"
            "c.execute('CREATE TABLE IF NOT EXISTS held (x)')\n"
            "sys.stdout.write('locked\\n'); sys.stdout.flush()\n"
            "select.select([sys.stdin], [], [], float(sys.argv[2]))\n"
            "c.execute('ROLLBACK')\n";
        std::string hold = std::to_string(hold_seconds);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::execl(CEDAR_PYTHON, CEDAR_PYTHON, "-c", script.c_str(), database.c_str(), hold.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_child_ = to_child[1];
        from_child_ = from_child[0];
        std::string line;
        char c;
        while (::read(from_child_, &c, 1) == 1 && c != '\n') line += c;
        if (line != "locked") throw std::runtime_error("the lock holder did not start: '" + line + "'");
    }

    ~LockHolder() {
        release();
        ::close(from_child_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    void release() {
        if (to_child_ >= 0) {
            // The holder may have ended on its own already; writing to its closed pipe must not
            // end the test with SIGPIPE.
            ::signal(SIGPIPE, SIG_IGN);
            [[maybe_unused]] auto n = ::write(to_child_, "x", 1);
            ::close(to_child_);
            to_child_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

}  // namespace cedar::testing
