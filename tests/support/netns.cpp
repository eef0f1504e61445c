/*
 * Builds and tears down pairs of joined Linux network namespaces by running the `ip` command, and
 * moves the calling thread in and out of them with setns. A namespace is found through its entry
 * under /run/netns, and comparing that entry's inode with the one of /proc/PID/ns/net tells which
 * processes are inside. Making a pair first clears leftovers, then adds both namespaces, the link
 * and the addresses; a failure after the first namespace exists takes the same removal path as the
 * destructor. The process id in each name lets a later run tell a leftover from a pair in use.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace cedar::testing {

namespace fs = std::filesystem;

namespace {

const std::string name_prefix = "cedar-netns-";
const fs::path netns_dir = "/run/netns";

// Returns the first candidate that may be executed, without consulting PATH, or an empty string,
// which run_ip turns into NamespacesUnavailable.
std::string ip_program() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

}  // namespace

// Blocks until the command has ended. A nonzero exit is returned, not thrown, so each caller
// decides what a failure means.
IpResult run_ip(const std::vector<std::string>& arguments) {
    auto program = ip_program();
    if (program.empty()) {
        throw NamespacesUnavailable("no `ip` command (install iproute2)");
    }
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer to the buffers of `texts`, so that vector must stay unchanged until the
    // spawn is done.
    for (auto& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of started programs; the dup2 actions below give `ip`
    // its copies as stdout and stderr, which mix in one output.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    IpResult result;
    // posix_spawn returns the error number itself, so the message is made from `spawned`, not
    // errno.
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    char buffer[4096];
    // End of file comes only when no write end is open, hence the parent closed its own first.
    // Reading comes before waitpid because `ip` could block on a full pipe and never exit.
    for (;;) {
        auto got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got > 0) {
            result.output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by signal becomes 128 plus its number, as in shells: SIGKILL (9) gives 137, so it
    // never passes for success.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

namespace {

void must_run_ip(const std::vector<std::string>& arguments) {
    auto result = run_ip(arguments);
    if (result.status != 0) {
        std::string command = "ip";
        for (const auto& argument : arguments) {
            command += " " + argument;
        }
        throw std::runtime_error(command + " failed: " + result.output);
    }
}

// The namespace's identity (its nsfs inode), or nothing when there is no such namespace.
std::optional<ino_t> namespace_inode(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return info.st_ino;
}

// Every other process of this machine.
std::vector<pid_t> all_processes() {
    std::vector<pid_t> found;
    std::error_code error;
    // With the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto file = entry.path().filename().string();
        // The digit test runs first, so stol never sees entries such as "self". Leaving out this
        // process keeps destroy_namespace from killing the test itself.
        if (file.find_first_not_of("0123456789") == std::string::npos && std::stol(file) != ::getpid()) {
            found.push_back(static_cast<pid_t>(std::stol(file)));
        }
    }
    return found;
}

std::optional<ino_t> namespace_of(pid_t pid) { return namespace_inode("/proc/" + std::to_string(pid) + "/ns/net"); }

std::vector<pid_t> processes_in(const std::string& name) {
    std::vector<pid_t> found;
    auto wanted = namespace_inode(netns_dir / name);
    // Without this return, a process that vanished during the scan would match a missing
    // namespace, since two empty optionals compare equal.
    if (!wanted) {
        return found;
    }
    for (auto pid : all_processes()) {
        if (namespace_of(pid) == wanted) {
            found.push_back(pid);
        }
    }
    return found;
}

// Whether `pid` is a child of this process (which must reap it once killed).
bool is_own_child(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "PID (COMMAND) STATE PPID ...": the command may hold spaces and parentheses.
    auto after = line.rfind(')');
    if (after == std::string::npos) {
        return false;
    }
    // For "42 (a) b) S 7", the last parenthesis leaves " S 7", so the state is S and the parent 7.
    std::istringstream rest(line.substr(after + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent == ::getpid();
}

// Kills what runs in the namespace, waits until it is empty, and deletes it. Best effort: a
// destructor calls it, so it reports what it could not do instead of throwing.
void destroy_namespace(const std::string& name) {
    if (!NamespacePair::exists(name)) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Repeated because a process may fork between the listing and the kill, and because those that
    // are not our children are reaped elsewhere and take time to go.
    for (;;) {
        auto inside = processes_in(name);
        if (inside.empty()) {
            break;
        }
        for (auto pid : inside) {
            bool child = is_own_child(pid);
            ::kill(pid, SIGKILL);
            if (child) {
                ::waitpid(pid, nullptr, 0);  // SIGKILL cannot be ignored: this returns soon
            }
        }
        // Checked after a round of kills, so at least one is made; the deletion below is tried
        // even when time has run out.
        if (std::chrono::steady_clock::now() > deadline) {
            std::cerr << "network namespace " << name << ": processes still inside after SIGKILL\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    try {
        auto deleted = run_ip({"netns", "delete", name});
        if (deleted.status != 0) {
            std::cerr << "ip netns delete " << name << " failed: " << deleted.output;
        }
    } catch (const std::exception& failure) {
        std::cerr << "ip netns delete " << name << ": " << failure.what() << "\n";
    }
}

}  // namespace

Namespace::Inside::Inside(const Namespace& target) {
    // setns moves only the calling thread, so the place to return to is read from thread-self. It
    // follows that the object must be destroyed on the thread that made it.
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous_ < 0) {
        throw std::runtime_error(std::string("cannot open this thread's network namespace: ") + std::strerror(errno));
    }
    int fd = ::open((netns_dir / target.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        // The error text is taken before close can change errno. The destructor does not run when
        // a constructor throws, so both descriptors are closed here.
        auto why = std::string(std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        ::close(previous_);
        throw std::runtime_error("cannot enter network namespace " + target.name() + ": " + why);
    }
    ::close(fd);
}

Namespace::Inside::~Inside() {
    if (::setns(previous_, CLONE_NEWNET) != 0) {
        // Going on in the wrong namespace would make every later test lie; stop here.
        std::cerr << "cannot return to the previous network namespace: " << std::strerror(errno) << "\n";
        std::abort();
    }
    ::close(previous_);
}

std::vector<pid_t> Namespace::processes() const { return processes_in(name_); }

std::vector<pid_t> NamespacePair::children_outside() const {
    std::vector<pid_t> outside;
    const auto first = namespace_inode(netns_dir / first_.name_);
    const auto second = namespace_inode(netns_dir / second_.name_);
    for (auto pid : all_processes()) {
        if (is_own_child(pid)) {
            auto in = namespace_of(pid);
            // An empty `in` means the process is already gone, so it is not reported as outside.
            if (in && in != first && in != second) {
                outside.push_back(pid);
            }
        }
    }
    return outside;
}

bool NamespacePair::exists(const std::string& name) { return namespace_inode(netns_dir / name).has_value(); }

void NamespacePair::remove_leftovers() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(netns_dir, error)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with(name_prefix)) {
            continue;
        }
        // For "cedar-netns-4321-0-1" the prefix is 12 characters and the next dash is at 16, which
        // gives "4321". With no further dash, the huge count makes substr take the rest.
        const auto digits = name.substr(name_prefix.size(), name.find('-', name_prefix.size()) - name_prefix.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        auto pid = static_cast<pid_t>(std::stol(digits));
        // Signal 0 only asks whether the process exists. Other errors, such as EPERM, mean that it
        // does, so its namespaces are kept.
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            destroy_namespace(name);
        }
    }
}

NamespacePair::NamespacePair() {
    // Atomic, so pairs made at once on several threads still get different serials and names.
    static std::atomic<int> made{0};
    const int serial = made++;
    const auto stem = name_prefix + std::to_string(::getpid()) + "-" + std::to_string(serial);
    // Both ends live inside the namespaces only, so the subnet cannot meet the host's routes;
    // still, pairs of one process and of parallel tests differ.
    const auto subnet = "10.213." + std::to_string((::getpid() + serial) % 254 + 1) + ".";
    // With process id 4321 and serial 0, 4321 % 254 + 1 is 4: the subnet is "10.213.4." and the
    // first name "cedar-netns-4321-0-1". The third number stays within 1 to 254.
    first_.name_ = stem + "-1";
    first_.address_ = subnet + "1";
    first_.interface_ = "cedar1";
    second_.name_ = stem + "-2";
    second_.address_ = subnet + "2";
    second_.interface_ = "cedar2";

    remove_leftovers();
    // Not must_run_ip: a failure here means that the machine forbids namespaces and the test may
    // skip, while later failures are real errors.
    auto made_first = run_ip({"netns", "add", first_.name_});
    if (made_first.status != 0) {
        std::string why = ::geteuid() != 0 ? "not running as root" : "no permission here";
        throw NamespacesUnavailable("cannot create a network namespace (" + why + "): " + made_first.output);
    }
    try {
        must_run_ip({"netns", "add", second_.name_});
        // `-n` creates one end in the first namespace and `netns` puts its peer straight into the
        // second. Interface names are per namespace, so each pair can reuse cedar1 and cedar2.
        must_run_ip({"-n", first_.name_, "link", "add", first_.interface_, "type", "veth", "peer", "name",
                     second_.interface_, "netns", second_.name_});
        for (const auto* side : {&first_, &second_}) {
            // A /30 has exactly two host addresses, .1 and .2, one for each side.
            must_run_ip({"-n", side->name_, "addr", "add", side->address_ + "/30", "dev", side->interface_});
            must_run_ip({"-n", side->name_, "link", "set", "lo", "up"});
            must_run_ip({"-n", side->name_, "link", "set", side->interface_, "up"});
        }
    } catch (...) {
        // ~NamespacePair does not run when the constructor throws, so the half-built pair is
        // removed here.
        remove();
        throw;
    }
}

NamespacePair::~NamespacePair() { remove(); }

// Works on a half-built pair too, since destroy_namespace returns at once for a name that does not
// exist.
void NamespacePair::remove() {
    // The veth pair goes with the namespaces that hold its ends.
    destroy_namespace(second_.name_);
    destroy_namespace(first_.name_);
}

}  // namespace cedar::testing
