// Two network namespaces of their own, joined by a veth pair, for tests of two machines on one
// host: each has its loopback up and one end of the pair with an address of a private /30
// subnet (10.213.N.1 in the first, 10.213.N.2 in the second). The pair is created inside the
// namespaces, so the host's own interfaces and routes are never touched, and goes with them.
//
// Processes and sockets join a namespace through `Namespace::Inside`: while one lives, the
// calling thread is in that namespace, so every socket it opens and every process it starts
// (posix_spawn, fork) belongs there, whatever helper starts it (GroveProcess, DaemonProcess,
// run_process, ChildProcess). A socket stays in the namespace it was opened in.
//
// The namespaces are named "cedar-netns-PID-K-1"/"-2" (PID: the test process). The destructor
// kills every process still inside them and deletes them, after a failed assertion or an
// exception too; namespaces left by a run that crashed (their PID no longer runs) are removed
// when the next pair is made.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cedar::testing {

// This machine does not let the test make network namespaces (not root, no capability, no
// iproute2); the text says why. Tests skip with it.
class NamespacesUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Namespace {
public:
    // Puts the calling thread into the namespace until destroyed, then back where it was.
    class Inside {
    public:
        explicit Inside(const Namespace& target);
        ~Inside();
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        int previous_ = -1;
    };

    const std::string& name() const { return name_; }
    // The address of its end of the veth pair ("10.213.N.1").
    const std::string& address() const { return address_; }
    // The name of that end inside the namespace (for tcpdump -i).
    const std::string& interface() const { return interface_; }

    Inside enter() const { return Inside(*this); }

    // Runs `work` with the calling thread inside the namespace and returns what it returns.
    template <class Work>
    auto in(Work&& work) const {
        Inside inside(*this);
        return work();
    }

    // The processes now inside the namespace.
    std::vector<pid_t> processes() const;

private:
    friend class NamespacePair;
    std::string name_;
    std::string address_;
    std::string interface_;
};

class NamespacePair {
public:
    // Throws NamespacesUnavailable when no namespace can be made here, runtime_error when a
    // later step fails (nothing is left behind then either).
    NamespacePair();
    ~NamespacePair();
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    const Namespace& first() const { return first_; }
    const Namespace& second() const { return second_; }

    // The children of this process that run in neither namespace: what a test meant to start
    // inside and did not.
    std::vector<pid_t> children_outside() const;

    // Removes the namespaces of this fixture's naming whose test process no longer runs, with
    // the processes left in them. The constructor calls it.
    static void remove_leftovers();

    // Whether a namespace of that name exists now.
    static bool exists(const std::string& name);

private:
    void remove();

    Namespace first_;
    Namespace second_;
};

// A test that runs in a fresh pair of namespaces; skipped, saying why, where none can be made.
// The pair outlives the members of derived fixtures, so it is removed after everything they
// started.
class TwoNamespacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            namespaces_.emplace();
        } catch (const NamespacesUnavailable& why) {
            GTEST_SKIP() << "network namespaces unavailable: " << why.what();
        }
    }

    const Namespace& first() const { return namespaces_->first(); }
    const Namespace& second() const { return namespaces_->second(); }

    std::optional<NamespacePair> namespaces_;
};

// Runs `ip ARGUMENTS` (iproute2) and returns its exit status with what it printed.
struct IpResult {
    int status = -1;
    std::string output;
};
IpResult run_ip(const std::vector<std::string>& arguments);

}  // namespace cedar::testing
