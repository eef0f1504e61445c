// The power-cut file system for tests (tests/powercut/fs): a fresh backing directory mounted
// through cedar-powercut-fs, which passes everything through and can drop all that is not
// durable yet, as a power cut would (its header states the model of durability). The mount is
// removed at the end. Needs /dev/fuse and root, as the tests have here and in CI.
//
//   PowercutFs fs;
//   ... processes work below fs.mount() ...
//   (kill every process that uses it), then fs.cut();
//   fs.backing() now holds what survived, and fs.mount() shows it.
#pragma once

#include "support/paths.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace cedar::testing {

class PowercutFs {
public:
    PowercutFs() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cedar-powercut-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        for (const auto* name : {"backing", "attic", "mnt"}) {
            std::filesystem::create_directory(root_ / name);
        }
        std::vector<std::string> args{(bin_dir() / "cedar-powercut-fs").string(), backing().string(),
                                      (root_ / "attic").string(), mount().string()};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        auto log = log_file().string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start cedar-powercut-fs");
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!mounted()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("cedar-powercut-fs ended before mounting (see " + log + ")");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("cedar-powercut-fs did not mount");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ~PowercutFs() {
        if (pid_ > 0) {
            // SIGTERM ends the server's loop and it unmounts; a mount still busy is detached.
            ::kill(pid_, SIGTERM);
            int status = 0;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ::umount2(mount().c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    PowercutFs(const PowercutFs&) = delete;
    PowercutFs& operator=(const PowercutFs&) = delete;

    std::filesystem::path mount() const { return root_ / "mnt"; }
    std::filesystem::path backing() const { return root_ / "backing"; }
    // Where the server writes what it could not restore.
    std::filesystem::path log_file() const { return root_ / "powercut.log"; }

    // Drops everything not durable. Every process that used the file system is gone already.
    void cut() const { command("cut"); }
    // Makes everything durable, as a machine left running long enough would.
    void sync() const { command("sync"); }

private:
    bool mounted() const {
        struct statfs st {};
        const long fuse_magic = 0x65735546;
        return ::statfs(mount().c_str(), &st) == 0 && st.f_type == fuse_magic &&
               std::filesystem::exists(mount() / ".powercut");
    }

    void command(const std::string& text) const {
        int fd = ::open((mount() / ".powercut").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error("cannot open the power-cut control");
        }
        auto written = ::write(fd, text.data(), text.size());
        ::close(fd);
        if (written != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("the power-cut command '" + text + "' failed");
        }
    }

    std::filesystem::path root_;
    pid_t pid_ = -1;
};

}  // namespace cedar::testing
