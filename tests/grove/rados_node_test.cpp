// A cedar-grove node process whose storage is a pool of the test cluster
// (support/ceph_cluster.h): it serves the node web API as over its own disk, reports the
// cluster's servers in its welcome, and answers the cluster's failures with their text.
#include "config/temp_dir.h"
#include "grid/capability.h"
#include "grid/netstring.h"
#include "grid/grove_config.h"
#include "net/http_client.h"
#include "support/ceph_cluster.h"
#include "support/grove_process.h"
#include "support/loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace cedar::grove {
namespace {

using cedar::testing::run;

TEST(RadosNode, serves_from_the_pool_reports_the_cluster_servers_and_answers_its_failures) {
    auto& cluster = cedar::testing::CephCluster::shared();
    auto pool = cluster.new_pool("node");
    // The storage is chosen here by configuration text, where the tests of several gateways pass
    // arguments to the create command.
    cedar::testing::GroveProcess node(cedar::testing::GroveProcess::Options{},
                                      "[storage]\nbackend = rados\nceph.conf = " + cluster.conf().string() +
                                          "\nceph.pool = " + pool + "\n");
    asio::io_context io;
    net::HttpClient client(io.get_executor(), node.endpoint());
    auto send = [&](std::string method, std::string target, std::string body = {}) {
        net::ClientRequest request{std::move(method), std::move(target), {}, {}};
        if (!body.empty() || request.method != "GET") {
            request.body = std::move(body);
        }
        return run(io, client.request(std::move(request)));
    };

    auto welcome = nlohmann::json::parse(send("GET", "/?t=json").body);
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(welcome["servers"].size(), 1u);
    EXPECT_EQ(welcome["servers"][0]["connection_status"], "Connected to the storage cluster");

    std::string content(1000, 'c');
    auto file = send("PUT", "/uri", content);
    EXPECT_EQ(file.status, 201u);
    auto directory = send("POST", "/uri?t=mkdir").body;
    auto path = "/uri/" + net::percent_encode(directory);
    EXPECT_EQ(send("PUT", path + "/name?t=uri", file.body).status, 201u);
    auto listing = nlohmann::json::parse(send("GET", path + "?t=json").body);
    EXPECT_EQ(listing[1]["children"]["name"][1]["ro_uri"], file.body);
    EXPECT_EQ(send("GET", "/uri?uri=" + net::percent_encode(file.body)).body, content);
    // One object for the file and one for the directory: the link adds none, as it is kept with
    // the directory.
    EXPECT_EQ(cluster.objects(pool).size(), 2u);
    // Reads asked for together wait on the pool side by side, each with its own outcome, in order.
    if (node.extensions()) {
        // A well-formed capability for something that was never stored, so it gets as far as the
        // lookup and is answered with 404 there.
        auto missing = grid::make_chk_capability(std::string(16, 'm'), std::string(32, 'u'), 1, 1, 4096)
                           .danger_real_capability_string();
        auto many =
            send("POST", "/uri?t=read-many", nlohmann::json{{"caps", {file.body, missing, file.body}}}.dump());
        EXPECT_EQ(many.status, 200u);
        // The answer is a netstring with the JSON results, followed by the contents back to back.
        // Only the sizes tell them apart: 1000 bytes, nothing for the missing one, then 1000 bytes
        // again, since a capability asked for twice is answered twice.
        EXPECT_EQ(many.body, grid::netstring(R"({"results":[{"status":200,"size":1000},)"
                                             R"({"status":404,"reason":"No such file"},{"status":200,"size":1000}]})") +
                                 content + content);
    }

    cluster.set_full(true);
    auto refused = send("PUT", "/uri", std::string(1000, 'd'));
    // Lifted before the expectations, so that the shared cluster has room again for later tests
    // whatever the answer was.
    cluster.set_full(false);
    EXPECT_EQ(refused.status, 507u);
    EXPECT_EQ(refused.body, "The storage pool '" + pool + "' is full");
}

// Two gateways, each a node process of its own, on one pool: what one stores and links, the
// other reads and lists by the same capabilities, and its own links land in the same directory.
TEST(RadosNode, two_gateways_on_one_pool_share_objects_and_directories) {
    auto& cluster = cedar::testing::CephCluster::shared();
    auto pool = cluster.new_pool("shared");
    // Both nodes get the same text and so the same pool; nothing else connects them.
    auto settings =
        "[storage]\nbackend = rados\nceph.conf = " + cluster.conf().string() + "\nceph.pool = " + pool + "\n";
    cedar::testing::GroveProcess first(cedar::testing::GroveProcess::Options{}, settings);
    cedar::testing::GroveProcess second(cedar::testing::GroveProcess::Options{}, settings);
    asio::io_context io;
    net::HttpClient a(io.get_executor(), first.endpoint());
    net::HttpClient b(io.get_executor(), second.endpoint());
    auto send = [&](net::HttpClient& client, std::string method, std::string target, std::string body = {}) {
        net::ClientRequest request{std::move(method), std::move(target), {}, {}};
        if (!body.empty() || request.method != "GET") {
            request.body = std::move(body);
        }
        return run(io, client.request(std::move(request)));
    };

    // Large enough to be stored in several chunks.
    std::string content(9 * 1024 * 1024 + 3, 'x');
    for (std::size_t i = 0; i < content.size(); i += 4093) {
        // Every 4093rd byte is set from its position, for example 4093 % 251 = 77 at the second
        // step, so that chunks put together in the wrong order would not pass for the original.
        content[i] = static_cast<char>(i % 251);
    }
    auto file = send(a, "PUT", "/uri", content).body;
    auto directory = send(a, "POST", "/uri?t=mkdir").body;
    auto path = "/uri/" + net::percent_encode(directory);
    EXPECT_EQ(send(a, "PUT", path + "/from-a?t=uri", file).status, 201u);

    // A second read through the same gateway must give the same bytes, whatever it kept from the
    // first.
    for (int twice = 0; twice < 2; ++twice) {
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts of 9 MiB on a
        // mismatch.
        EXPECT_TRUE(send(b, "GET", "/uri?uri=" + net::percent_encode(file)).body == content);
    }
    auto mine = send(b, "PUT", "/uri", std::string(3000, 'y')).body;
    EXPECT_EQ(send(b, "PUT", path + "/from-b?t=uri", mine).status, 201u);
    // Gateway b must refuse a name that only a has linked, so it has to go by the directory in the
    // pool. The listing below confirms that from-a still leads to the first file.
    EXPECT_EQ(send(b, "PUT", path + "/from-a?t=uri&replace=false", mine).status, 409u);

    auto listing = nlohmann::json::parse(send(a, "GET", path + "?t=json").body);
    EXPECT_EQ(listing[1]["children"]["from-a"][1]["ro_uri"], file);
    EXPECT_EQ(listing[1]["children"]["from-b"][1]["ro_uri"], mine);
}

// Runs `cedar-grove ARGS` and returns its exit status and output.
std::pair<int, std::string> grove_command(const std::string& args) {
    // The command's error output is joined to its standard output, as popen reads only the latter
    // and the messages are to be checked. The arguments pass through a shell and are not quoted
    // here.
    auto command = cedar::testing::GroveProcess::binary() + " " + args + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    // Appends by count, so zero bytes are kept; the loop ends when fread returns 0.
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, n);
    }
    int status = ::pclose(pipe);
    // A command ended by a signal has no exit status and gives -1, which matches neither the 0 nor
    // the 1 the test expects.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(RadosNode, create_connects_to_the_pool_once_and_leaves_nothing_when_it_cannot) {
    auto& cluster = cedar::testing::CephCluster::shared();
    cedar::testing::TempDir dir;
    auto conf = " --ceph-conf " + cluster.conf().string();
    // One refused command line: its arguments, the expected exit status, and a text that must
    // occur somewhere in the output.
    struct Case {
        std::string args;
        int status;
        std::string output;
    };
    // The first three are wrong as command lines. The last two are well formed and fail on the
    // cluster's answer: a missing pool, and a user it does not accept.
    for (const auto& c : std::vector<Case>{
             {"--backend rados --pool p", 1, "--backend rados needs --ceph-conf and --pool"},
             {"--pool p" + conf, 1, "--ceph-conf, --pool and --ceph-user go with --backend rados"},
             {"--backend tape", 1, "--backend needs local or rados"},
             {"--backend rados --pool missing" + conf, 1, "The storage pool 'missing' does not exist"},
             {"--backend rados --pool p --ceph-user nobody" + conf, 1,
              "The storage cluster refused client.nobody (permission denied): check its key in the keyring"},
         }) {
        SCOPED_TRACE(c.args);
        // Every case uses the same path, and so does the successful command after the loop, so a
        // directory left behind by one would get in the way of the next.
        auto [status, output] = grove_command("create " + (dir.path() / "node").string() + " " + c.args);
        EXPECT_EQ(status, c.status);
        EXPECT_NE(output.find(c.output), std::string::npos) << output;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "node"));
    }
    auto pool = cluster.new_pool("create");
    auto [status, output] = grove_command("create " + (dir.path() / "node").string() +
                                          " --backend rados --pool " + pool + conf + " --ceph-user admin");
    EXPECT_EQ(status, 0) << output;
    // Reads back what the command wrote, to show that the backend, pool and user given as
    // arguments are what a later start will find.
    auto config = grid::read_grove_config(dir.path() / "node");
    EXPECT_EQ(config.backend, grid::StorageBackend::rados);
    EXPECT_EQ(config.pool, pool);
    EXPECT_EQ(config.ceph_user, "admin");
    // With the objects in the pool, no local store directory is made.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "node" / "store"));
}

}  // namespace
}  // namespace cedar::grove
