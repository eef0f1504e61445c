/*
 * Runs a throwaway storage cluster by spawning a control script and the `rados` tool as child
 * processes. Both script() and rados() go through run() and turn a non-zero status into an
 * exception with the command's error text. start() must have succeeded once before rados() is
 * used, because it supplies conf_. The cluster's directory also holds each command's output under
 * fixed names, so commands on one cluster must run one at a time.
 */
#include "support/ceph_cluster.h"

#include "support/paths.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace cedar::testing {

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a program with its output in files of `scratch` (a pipe could fill while we wait, and
// the daemons the script leaves running must not hold one of ours open).
Outcome run(const fs::path& scratch, const std::vector<std::string>& args) {
    auto out_path = scratch / "command.out";
    auto err_path = scratch / "command.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv borrows the strings of `args`, which must stay unchanged until the spawn returns; the
    // list has to end in a null pointer.
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The p variant searches PATH, so "rados" needs no directory. It returns the error number
    // itself, hence strerror(spawned) and not errno.
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot run " + args[0] + ": " + std::strerror(spawned));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by signal becomes 128 plus its number, so SIGKILL (9) gives 137 and still counts as a
    // failure.
    Outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out_path),
                    slurp(err_path)};
    // A daemon that still has these files open keeps the unlinked ones, so its late output cannot
    // mix into the next command's result.
    fs::remove(out_path);
    fs::remove(err_path);
    return outcome;
}

std::string failure_text(const std::vector<std::string>& args, const Outcome& outcome) {
    std::string command;
    for (const auto& arg : args) {
        command += (command.empty() ? "" : " ") + arg;
    }
    return command + " failed (status " + std::to_string(outcome.status) + "): " + outcome.err;
}

}  // namespace

CephCluster& CephCluster::shared() {
    // Started once; a failure is remembered so that every test reports the same reason quickly.
    static std::optional<std::string> failure;
    static std::unique_ptr<CephCluster> cluster;
    if (!cluster && !failure) {
        try {
            // If the constructor throws, `cluster` stays empty and `failure` is set, which blocks
            // another attempt.
            cluster = std::make_unique<CephCluster>();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (failure) {
        throw std::runtime_error("the test storage cluster did not start: " + *failure);
    }
    return *cluster;
}

CephCluster::CephCluster() {
    std::string pattern = (fs::temp_directory_path() / "cedar-ceph-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real directory name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
    // Kept, not looked up when needed: the destructor of shared()'s cluster runs after the
    // static that source_dir() keeps is gone.
    script_ = source_dir() / "scripts" / "ceph-test-cluster";
    try {
        start();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the directory is removed here.
        // The error_code form keeps a failed removal from replacing the original exception.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw;
    }
}

CephCluster::~CephCluster() {
    try {
        stop();
    } catch (...) {
        // A destructor cannot report it; the script's watch of this process stops the rest.
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string CephCluster::script(const std::vector<std::string>& arguments) const {
    std::vector<std::string> args{script_.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto outcome = run(dir_, args);
    if (outcome.status != 0) {
        throw std::runtime_error(failure_text(args, outcome));
    }
    return outcome.out;
}

void CephCluster::start() {
    auto out = script({"start", dir_.string(), "--owner", std::to_string(::getpid())});
    // The script's first output line is the configuration path; without a newline, find gives npos
    // and the whole output is taken.
    conf_ = out.substr(0, out.find('\n'));
    running_ = true;
}

void CephCluster::stop() {
    // Lets the destructor follow a test's own stop(). The flag is cleared only after the script
    // succeeds, so a failed stop is tried again on destruction.
    if (running_) {
        script({"stop", dir_.string()});
        running_ = false;
    }
}

std::string CephCluster::new_pool(const std::string& hint) {
    // The counter keeps names distinct for equal hints: "test" twice gives "p1-test" and
    // "p2-test". A failed creation still uses up its number.
    auto name = "p" + std::to_string(++pools_) + "-" + hint;
    script({"pool", dir_.string(), name, "--pg", "4"});
    return name;
}

void CephCluster::set_full(bool full) { script({"full", dir_.string(), full ? "on" : "off"}); }

std::string CephCluster::rados(const std::vector<std::string>& arguments) const {
    std::vector<std::string> args{"rados", "-c", conf_.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto outcome = run(dir_, args);
    if (outcome.status != 0) {
        throw std::runtime_error(failure_text(args, outcome));
    }
    return outcome.out;
}

std::vector<std::string> CephCluster::objects(const std::string& pool) const {
    std::istringstream lines(rados({"-p", pool, "ls"}));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line);
    }
    // The tool lists objects in no useful order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string CephCluster::dump(const std::string& pool) const {
    auto file = dir_ / ("dump-" + pool);
    rados({"-p", pool, "export", file.string()});
    auto bytes = slurp(file);
    fs::remove(file);
    return bytes;
}

}  // namespace cedar::testing
