// The two-namespace fixture the two-machine tests stand on (support/netns.h): a server started
// in one namespace is reached from the other at its veth address and nowhere else, a capture on
// the veth shows what crossed it in clear, and nothing the fixture made or started outlives it,
// whether the test failed, threw or crashed.
#include "common.h"
#include "probe_client.h"
#include "process.h"
#include "support/packet_capture.h"

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <system_error>

extern char** environ;

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The host's own interfaces, by name.
std::set<std::string> host_interfaces() {
    std::set<std::string> names;
    auto* list = ::if_nameindex();
    for (auto* entry = list; entry != nullptr && entry->if_name != nullptr; ++entry) {
        names.insert(entry->if_name);
    }
    ::if_freenameindex(list);
    return names;
}

// Starts `argv` in the calling thread's namespace and leaves it to whoever cleans up: nothing
// in the test owns it. It holds none of the test's descriptors, so one left running cannot
// keep the test's output open.
pid_t start_unowned(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    pid_t pid = -1;
    int failed = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return pid;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool accepts(const std::string& host, std::uint16_t port) {
    try {
        RawConnection::open(host, port, 1s);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

class network_namespaces : public TwoNamespacesTest {};

TEST_F(network_namespaces, a_server_in_the_first_is_reached_from_the_second_at_its_veth_address_only) {
    TempDir temp;
    const std::string greeting = "a greeting that crosses the veth in clear, split over no boundary we know of";
    write_file_text(temp / "hello.txt", greeting);
    auto server = [&](const std::string& address, int port) {
        return std::make_unique<wormhole::testing::ChildProcess>(std::vector<std::string>{
            CEDAR_PYTHON, "-m", "http.server", "--bind", address, "--directory", temp.path().string(),
            std::to_string(port)});
    };
    // Fresh namespaces: every port is free.
    auto on_veth = first().in([&] { return server(first().address(), 8000); });
    auto on_loopback = first().in([&] { return server("127.0.0.1", 8001); });
    ASSERT_TRUE(first().in([&] {
        return wait_for([&] { return accepts(first().address(), 8000) && accepts("127.0.0.1", 8001); }, 60s);
    })) << on_veth->output() << on_loopback->output();

    PacketCapture capture(first(), first().interface(), temp / "wire.pcap");
    auto answer = second().in([&] {
        auto connection = RawConnection::open(first().address(), 8000);
        connection.send(http_request("GET", "/hello.txt", first().address()));
        return connection.read_until_closed(30s);
    });
    EXPECT_TRUE(answer.closed);
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.0 200")) << answer.bytes;
    EXPECT_NE(answer.bytes.find(greeting), std::string::npos);

    // The first namespace's loopback is its own: the same port there is not the second's.
    EXPECT_FALSE(second().in([] { return accepts("127.0.0.1", 8001); }));

    // What crossed in clear is in the capture, each direction in its own stream.
    auto streams = capture.streams();
    auto requests = streams_holding(streams, "GET /hello.txt HTTP/1.1");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->from.substr(0, requests[0]->from.find(':')), second().address());
    EXPECT_EQ(requests[0]->to_port, 8000);
    ASSERT_EQ(streams_holding(streams, greeting).size(), 1u);
    EXPECT_EQ(streams_holding(streams, greeting)[0]->from_port, 8000);
}

TEST(network_namespace_cleanup, nothing_the_fixture_made_or_started_outlives_a_failure_or_an_exception) {
    std::optional<NamespacePair> probe;
    try {
        probe.emplace();
    } catch (const NamespacesUnavailable& why) {
        GTEST_SKIP() << "network namespaces unavailable: " << why.what();
    }
    probe.reset();
    const auto interfaces = host_interfaces();

    struct Case {
        const char* how;
        std::function<void()> fail;
    };
    const std::vector<Case> cases{
        {"exception", [] { throw std::runtime_error("the test broke"); }},
        {"failed assertion", [] { ASSERT_TRUE(false) << "the test failed"; }},
    };
    for (const auto& failing : cases) {
        SCOPED_TRACE(failing.how);
        std::vector<std::string> names;
        std::vector<pid_t> started;
        auto body = [&] {
            NamespacePair pair;
            names = {pair.first().name(), pair.second().name()};
            for (const auto* side : {&pair.first(), &pair.second()}) {
                started.push_back(side->in([] { return start_unowned({"/bin/sleep", "600"}); }));
            }
            ASSERT_EQ(pair.first().processes(), std::vector<pid_t>{started[0]});
            failing.fail();
        };
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            try {
                body();
            } catch (const std::runtime_error&) {
            }
        }
        ASSERT_EQ(names.size(), 2u);
        ASSERT_EQ(started.size(), 2u);
        for (const auto& name : names) {
            EXPECT_FALSE(NamespacePair::exists(name)) << name;
        }
        for (auto pid : started) {
            EXPECT_TRUE(gone(pid)) << pid;
        }
        EXPECT_EQ(host_interfaces(), interfaces);
    }
}

TEST(network_namespace_cleanup, leftovers_of_a_crashed_run_go_at_the_next_start_and_live_runs_keep_theirs) {
    try {
        NamespacePair probe;
    } catch (const NamespacesUnavailable& why) {
        GTEST_SKIP() << "network namespaces unavailable: " << why.what();
    }
    // A PID that no longer runs: a child that ended and was reaped.
    pid_t crashed = ::fork();
    if (crashed == 0) {
        ::_exit(0);
    }
    ::waitpid(crashed, nullptr, 0);
    const auto dead_name = fmt::format("cedar-netns-{}-0-1", crashed);
    const auto live_name = fmt::format("cedar-netns-{}-999-1", ::getpid());
    for (const auto& name : {dead_name, live_name}) {
        ASSERT_EQ(run_ip({"netns", "add", name}).status, 0) << name;
    }
    // `ip netns exec` becomes the program, so this is the PID of the process inside.
    auto ip = fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
    auto left = start_unowned({ip, "netns", "exec", dead_name, "/bin/sleep", "600"});
    // The program is unreadable for a moment while `ip` execs it (inside the namespace by then),
    // and for good once another test process starting meanwhile cleaned the leftover first,
    // which is no failure.
    ASSERT_TRUE(wait_for([&] {
        std::error_code unreadable;
        auto program = fs::read_symlink(fmt::format("/proc/{}/exe", left), unreadable);
        return unreadable || program.filename() == "sleep";
    }, 30s));

    NamespacePair::remove_leftovers();
    EXPECT_FALSE(NamespacePair::exists(dead_name));
    EXPECT_TRUE(wait_for([&] { return gone(left) || ::waitpid(left, nullptr, WNOHANG) == left; }, 10s));
    EXPECT_TRUE(NamespacePair::exists(live_name));
    run_ip({"netns", "delete", live_name});
}

}  // namespace
}  // namespace cedar::testing
