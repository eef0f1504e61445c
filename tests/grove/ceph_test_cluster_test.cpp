// The throwaway storage cluster that the shared backend's tests run against
// (scripts/ceph-test-cluster, tests/support/ceph_cluster.h): what a stop keeps, that it stops
// exactly what was started, a full cluster, and a start that cannot succeed.
#include "support/ceph_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;

// The pids that the cluster's pid files name.
std::vector<int> daemon_pids(const CephCluster& cluster) {
    std::vector<int> pids;
    // Files whose name starts with "watch" are passed over, so the count is of storage daemons
    // alone. The directory has to exist even while the cluster is down, because directory_iterator
    // throws on a missing one.
    for (const auto& entry : fs::directory_iterator(cluster.dir() / "run")) {
        auto name = entry.path().filename().string();
        if (name.ends_with(".pid") && !name.starts_with("watch")) {
            int pid = 0;
            std::ifstream(entry.path()) >> pid;
            pids.push_back(pid);
        }
    }
    return pids;
}

// Whether `pid` runs a program (a zombie that nobody has reaped yet runs none).
bool runs(int pid) {
    // The error_code overload reports failure without throwing. A process that is gone has no such
    // link, and a zombie's cannot be resolved, so both come out as false.
    std::error_code ec;
    (void)fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec;
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// All tests here use the one shared cluster, so a test that stops it or marks it full has to undo
// that for the next.
class CephTestClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            cluster_ = &CephCluster::shared();
        } catch (const std::exception& e) {
            // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise
            // use a null cluster_.
            FAIL() << e.what();
        }
        // A test that failed between its stop and its start leaves the shared cluster down; the
        // next test brings it up again here.
        if (!cluster_->running()) {
            cluster_->start();
        }
    }

    CephCluster* cluster_ = nullptr;
};

TEST_F(CephTestClusterTest, a_stop_ends_every_daemon_and_a_start_brings_back_objects_and_omap) {
    auto pool = cluster_->new_pool();
    auto file = cluster_->dir() / "content";
    write_file(file, "kept across a restart");
    cluster_->rados({"-p", pool, "put", "object", file.string()});
    cluster_->rados({"-p", pool, "setomapval", "object", "entry", "value"});

    // The pids are read while the daemons run, since they are needed after the stop to look the
    // processes up.
    auto pids = daemon_pids(*cluster_);
    ASSERT_EQ(pids.size(), 2u) << "one monitor and one OSD";
    cluster_->stop();
    for (int pid : pids) {
        EXPECT_FALSE(runs(pid)) << pid;
    }

    cluster_->start();
    EXPECT_EQ(cluster_->rados({"-p", pool, "get", "object", "-"}), "kept across a restart");
    EXPECT_EQ(cluster_->rados({"-p", pool, "getomapval", "object", "entry", "-"}), "value");
    EXPECT_EQ(cluster_->objects(pool), std::vector<std::string>{"object"});
}

TEST_F(CephTestClusterTest, a_second_cluster_beside_the_first_is_a_cluster_of_its_own) {
    auto first_pool = cluster_->new_pool();
    CephCluster second;
    auto second_pool = second.new_pool();
    auto file = cluster_->dir() / "content";
    // The file is only the input of the put; it lies in the first cluster's directory, but its
    // content goes to the second.
    write_file(file, "only in the second");
    second.rados({"-p", second_pool, "put", "object", file.string()});

    EXPECT_NE(second.conf(), cluster_->conf());
    EXPECT_EQ(second.objects(second_pool), std::vector<std::string>{"object"});
    EXPECT_TRUE(cluster_->objects(first_pool).empty());
}

TEST_F(CephTestClusterTest, a_full_cluster_refuses_writes_until_it_is_no_longer_full) {
    auto pool = cluster_->new_pool();
    auto file = cluster_->dir() / "content";
    write_file(file, "x");
    cluster_->set_full(true);
    // The tool waits for a full cluster until its operation timeout, then gives up.
    EXPECT_THROW(cluster_->rados({"--rados-osd-op-timeout", "1", "-p", pool, "put", "refused", file.string()}),
                 std::runtime_error);
    // The mark is taken off before the last put, which also leaves the shared cluster writable for
    // later tests. The listing then proves that "refused" was turned down for good and not merely
    // delayed.
    cluster_->set_full(false);
    cluster_->rados({"-p", pool, "put", "accepted", file.string()});
    EXPECT_EQ(cluster_->objects(pool), std::vector<std::string>{"accepted"});
}

TEST_F(CephTestClusterTest, a_start_that_cannot_succeed_says_why_and_leaves_nothing_running) {
    // The port is taken from the configuration's first loopback address, as the digits captured
    // after the colon.
    std::ifstream conf(cluster_->conf());
    std::string text((std::istreambuf_iterator<char>(conf)), {});
    std::smatch port;
    ASSERT_TRUE(std::regex_search(text, port, std::regex(R"(127\.0\.0\.1:(\d+))")));
    cluster_->stop();

    // Another program took the monitor's port while the cluster was down.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections of the stopped monitor may linger on the port, and without SO_REUSEADDR they
    // could make the bind fail.
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    try {
        cluster_->start();
        ADD_FAILURE() << "started with its port taken";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("port is taken"));
    }
    // A failed start must leave no pid file of a daemon behind.
    EXPECT_TRUE(daemon_pids(*cluster_).empty());
    ::close(listener);

    // With the listener closed the same cluster must start again, and new_pool shows that it
    // serves requests.
    cluster_->start();
    EXPECT_NO_THROW(cluster_->new_pool());
}

}  // namespace
}  // namespace cedar::testing
