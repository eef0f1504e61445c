// A cedar-grove node process whose storage is a pool of the test cluster
// (support/ceph_cluster.h): it serves the node web API as over its own disk, reports the
// cluster's servers in its welcome, and answers the cluster's failures with their text.
#include "net/http_client.h"
#include "support/ceph_cluster.h"
#include "support/grove_process.h"
#include "support/loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cedar::grove {
namespace {

using cedar::testing::run;

TEST(RadosNode, serves_from_the_pool_reports_the_cluster_servers_and_answers_its_failures) {
    auto& cluster = cedar::testing::CephCluster::shared();
    auto pool = cluster.new_pool("node");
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
    EXPECT_EQ(cluster.objects(pool).size(), 2u);

    cluster.set_full(true);
    auto refused = send("PUT", "/uri", std::string(1000, 'd'));
    cluster.set_full(false);
    EXPECT_EQ(refused.status, 507u);
    EXPECT_EQ(refused.body, "The storage pool '" + pool + "' is full");
}

}  // namespace
}  // namespace cedar::grove
