// Several cedar-grove gateways on one pool of a real storage cluster (tests/support/
// ceph_cluster.h), each a process of its own spoken to over HTTP, as on the devices of a
// household: links racing into one directory, a gateway killed in the middle of its work, the
// cluster stopped and started under running gateways, a full cluster, and what the cluster's
// operator can read.
#include "net/http_client.h"
#include "support/ceph_cluster.h"
#include "support/grove_process.h"
#include "support/loop.h"
#include "support/pool_secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cedar::grove {
namespace {

using testing::CephCluster;
using testing::GroveProcess;
using testing::run;
using testing::until;

// A capability holds colons, as in "URI:CHK:", so it is encoded to stay one path segment. Callers
// append "/name" or "?t=json" afterwards, and those parts must stay unencoded.
std::string path_of(const std::string& cap) { return "/uri/" + net::percent_encode(cap); }

// The cluster is shared between tests, but each test gets a pool of its own, so objects of one
// test cannot be seen in another. Requests are coroutines on io_, which moves only while run() or
// until() drives it: a request begun with testing::start makes no progress between those calls.
class RadosGateways : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            cluster_ = &CephCluster::shared();
            // A test that stopped the shared cluster may have ended before starting it again, so
            // the next test brings it back up itself.
            if (!cluster_->running()) {
                cluster_->start();
            }
            pool_ = cluster_->new_pool("gateways");
        } catch (const std::exception& e) {
            // A fatal failure in SetUp keeps googletest from running the test body, which would
            // otherwise use a null cluster_ or an empty pool name.
            FAIL() << e.what();
        }
    }

    // A gateway of its own on the test's pool.
    GroveProcess& gateway() {
        GroveProcess::Options options;
        // Every gateway of a test is created with the same pool_, and that alone makes them share
        // objects and directories.
        options.create_arguments = {"--backend", "rados", "--ceph-conf", cluster_->conf().string(), "--pool", pool_};
        // Held by pointer because tests keep the returned reference while they ask for another
        // gateway: the vector may move its elements as it grows, but not the processes they point
        // to.
        gateways_.push_back(std::make_unique<GroveProcess>(options));
        return *gateways_.back();
    }

    // Opens a new client for each call and asks the node for its endpoint each time, so nothing is
    // carried over from before a gateway was killed and started again. Blocks until the answer is
    // there; a broken connection comes out as an exception.
    net::FullResponse send(const GroveProcess& node, std::string method, std::string target, std::string body = {}) {
        net::HttpClient client(io_.get_executor(), node.endpoint());
        return run(io_, request(client, std::move(method), std::move(target), std::move(body)));
    }
    // The strings are taken by value so that the coroutine's frame owns them after the caller's
    // temporaries are gone. The client is only referred to and must outlive the returned task.
    static asio::awaitable<net::FullResponse> request(net::HttpClient& client, std::string method, std::string target,
                                                      std::string body) {
        net::ClientRequest request{std::move(method), std::move(target), {}, {}};
        // A GET without content goes out with no body at all, while a PUT or POST always gets one,
        // even if empty. The test reads request.method because the parameter has already been
        // moved from.
        if (!body.empty() || request.method != "GET") {
            request.body = std::move(body);
        }
        co_return co_await client.request(std::move(request));
    }
    // Returns the answer's body, which is the new capability on success. A wrong status is
    // recorded but does not end the test, as ASSERT cannot be used in a function that returns a
    // value.
    std::string created(const GroveProcess& node, std::string method, std::string target, std::string body = {}) {
        auto response = send(node, std::move(method), std::move(target), std::move(body));
        EXPECT_TRUE(response.status == 200 || response.status == 201) << response.status << " " << response.body;
        return response.body;
    }
    // The listing is an array whose second element holds "children", an object keyed by entry
    // name. On a failed request the result is an empty object, so callers can still loop over it
    // and count it.
    nlohmann::json children(const GroveProcess& node, const std::string& dir) {
        auto response = send(node, "GET", path_of(dir) + "?t=json");
        EXPECT_EQ(response.status, 200u) << response.body;
        return response.status == 200 ? nlohmann::json::parse(response.body)[1]["children"] : nlohmann::json::object();
    }

    // Sends every request at once through its own connection and waits for all the answers.
    struct Request {
        const GroveProcess* node;
        std::string method, target, body;
    };
    std::vector<net::FullResponse> send_all(const std::vector<Request>& requests) {
        // Each client sits on the heap because its running coroutine holds a reference that must
        // survive the vector's growth. Declared before the answers, the clients are also destroyed
        // after them.
        std::vector<std::unique_ptr<net::HttpClient>> clients;
        std::vector<async::Task<net::FullResponse>> answers;
        for (const auto& r : requests) {
            clients.push_back(std::make_unique<net::HttpClient>(io_.get_executor(), r.node->endpoint()));
            answers.push_back(testing::start(io_, request(*clients.back(), r.method, r.target, r.body)));
        }
        until(io_, [&] {
            return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.done(); });
        }, std::chrono::seconds(120));
        std::vector<net::FullResponse> responses;
        for (auto& answer : answers) {
            // Collected in the order of the requests, not of completion, so responses[i] always
            // belongs to requests[i]. A request that failed without an answer throws here.
            responses.push_back(answer.result().get());
        }
        return responses;
    }

    asio::io_context io_;
    CephCluster* cluster_ = nullptr;
    std::string pool_;
    std::vector<std::unique_ptr<GroveProcess>> gateways_;
};

TEST_F(RadosGateways, links_racing_from_two_gateways_into_one_directory_are_all_kept_or_refused_by_name) {
    auto& a = gateway();
    auto& b = gateway();
    auto dir = created(a, "POST", "/uri?t=mkdir");
    // The two files differ in content and so in capability, which lets a listing show whose link a
    // name ended up with.
    auto from_a = created(a, "PUT", "/uri", std::string(100, 'a'));
    auto from_b = created(b, "PUT", "/uri", std::string(100, 'b'));

    // Distinct names from both sides, and names both create at once with replace=false.
    std::vector<Request> requests;
    // With 24 names from each side and 32 contested ones, 48 + 64 = 112 requests are under way
    // together.
    const int per_side = 24;
    const int contested = 32;
    for (int i = 0; i < per_side; ++i) {
        requests.push_back({&a, "PUT", path_of(dir) + "/a" + std::to_string(i) + "?t=uri", from_a});
        requests.push_back({&b, "PUT", path_of(dir) + "/b" + std::to_string(i) + "?t=uri", from_b});
    }
    for (int i = 0; i < contested; ++i) {
        requests.push_back({&a, "PUT", path_of(dir) + "/c" + std::to_string(i) + "?t=uri&replace=false", from_a});
        requests.push_back({&b, "PUT", path_of(dir) + "/c" + std::to_string(i) + "?t=uri&replace=false", from_b});
    }
    auto responses = send_all(requests);

    for (int i = 0; i < 2 * per_side; ++i) {
        EXPECT_EQ(responses[i].status, 201u) << requests[i].target << ": " << responses[i].body;
    }
    std::vector<std::string> winners;
    for (int i = 0; i < contested; ++i) {
        // The first 2 * 24 = 48 answers are for the distinct names; after them come pairs, gateway
        // a's answer before b's. For c3 they are at 48 + 6 = 54 and 55.
        auto from_a_status = responses[2 * per_side + 2 * i].status;
        auto from_b_status = responses[2 * per_side + 2 * i + 1].status;
        // A multiset ignores which side won but still counts: two 201s would mean one link
        // silently overwrote the other, two 409s that nobody got the name.
        EXPECT_EQ(std::multiset<unsigned>({from_a_status, from_b_status}), std::multiset<unsigned>({201u, 409u}))
            << "c" << i;
        winners.push_back(from_a_status == 201u ? from_a : from_b);
    }

    // Both gateways must show the same outcome, including links made through the other one.
    for (const auto* reader : {&a, &b}) {
        auto listed = children(*reader, dir);
        // Checked before the lookups below, because operator[] on a json object adds a null for a
        // name it does not find and would change the size. Expected are 48 + 32 = 80 entries.
        EXPECT_EQ(listed.size(), static_cast<std::size_t>(2 * per_side + contested));
        for (int i = 0; i < per_side; ++i) {
            EXPECT_EQ(listed["a" + std::to_string(i)][1]["ro_uri"], from_a) << i;
            EXPECT_EQ(listed["b" + std::to_string(i)][1]["ro_uri"], from_b) << i;
        }
        for (int i = 0; i < contested; ++i) {
            EXPECT_EQ(listed["c" + std::to_string(i)][1]["ro_uri"], winners[i]) << "c" << i;
        }
    }
}

TEST_F(RadosGateways, a_gateway_killed_while_linking_and_storing_leaves_what_it_answered_and_nothing_half_made) {
    auto& a = gateway();
    auto& b = gateway();
    auto dir = created(a, "POST", "/uri?t=mkdir");
    auto file = created(a, "PUT", "/uri", std::string(100, 'k'));

    // An object of several chunks on its way too.
    std::string large;
    while (large.size() < 9'000'000) {
        // The running offset makes every line different, so chunks lost, repeated or swapped would
        // change the text.
        large += "chunked content " + std::to_string(large.size()) + "\n";
    }
    // Declared before the task that refers to it, so it is destroyed later.
    net::HttpClient large_client(io_.get_executor(), a.endpoint());
    auto large_upload = testing::start(io_, request(large_client, "PUT", "/uri", large));
    std::vector<std::unique_ptr<net::HttpClient>> clients;
    std::vector<async::Task<net::FullResponse>> answers;
    const int links = 64;
    for (int i = 0; i < links; ++i) {
        clients.push_back(std::make_unique<net::HttpClient>(io_.get_executor(), a.endpoint()));
        answers.push_back(testing::start(io_, request(*clients.back(), "PUT", path_of(dir) + "/e" + std::to_string(i) + "?t=uri", file)));
    }
    // Waits for the first finished link only, so that the kill comes with at least one answer
    // given and the others possibly at any stage.
    until(io_, [&] { return std::any_of(answers.begin(), answers.end(), [](const auto& t) { return t.done(); }); });
    a.kill();
    // The kill breaks the open connections, which ends the remaining requests with an exception.
    // All of them must have ended before their results are taken below.
    until(io_, [&] {
        return large_upload.done() &&
               std::all_of(answers.begin(), answers.end(), [](const auto& t) { return t.done(); });
    });

    std::set<std::string> answered;
    for (int i = 0; i < links; ++i) {
        try {
            if (answers[i].result().get().status == 201) {
                answered.insert("e" + std::to_string(i));
            }
        } catch (const std::exception&) {
            // The connection broke with the gateway: this link may or may not have been made.
        }
    }
    // With no link answered before the kill, the check for lost links would pass without having
    // looked at anything.
    ASSERT_FALSE(answered.empty());

    // Gateway a is dead, so b has to find everything in the pool alone.
    auto listed = children(b, dir);
    for (const auto& name : answered) {
        EXPECT_TRUE(listed.contains(name)) << name << " was answered, then lost";
    }
    // Links that were never answered may be listed too, but then they must be complete and lead to
    // the file.
    for (const auto& [name, child] : listed.items()) {
        EXPECT_EQ(child[1]["ro_uri"], file) << name;
    }

    std::optional<std::string> large_cap;
    try {
        auto response = large_upload.result().get();
        if (response.status == 201) {
            large_cap = response.body;
        }
    } catch (const std::exception&) {
        // Cut off with the gateway.
    }
    if (large_cap) {
        EXPECT_EQ(send(b, "GET", path_of(*large_cap)).body, large);
    }

    // Started again on the same pool, it goes on where the directory is now, and the object
    // stored again is whole whatever of it the killed gateway had written.
    a.start();
    EXPECT_EQ(send(a, "PUT", path_of(dir) + "/after?t=uri", file).status, 201u);
    // Exactly one more: no unanswered link turns up late, and none that was listed disappears when
    // the killed gateway comes back.
    EXPECT_EQ(children(b, dir).size(), listed.size() + 1);
    auto stored_again = created(a, "PUT", "/uri", large);
    EXPECT_EQ(send(b, "GET", path_of(stored_again)).body, large);
    if (large_cap) {
        // Storing the same bytes again must lead to the same capability.
        EXPECT_EQ(stored_again, *large_cap);
    }
}

TEST_F(RadosGateways, a_stopped_cluster_is_reported_with_a_clear_text_and_a_gateway_recovers_when_it_is_back) {
    auto& a = gateway();
    auto dir = created(a, "POST", "/uri?t=mkdir");
    auto file = created(a, "PUT", "/uri", std::string(100, 's'));

    cluster_->stop();
    // The three requests cover storing an object, changing a directory and reading one while the
    // cluster is down.
    auto failed_upload = send(a, "PUT", "/uri", std::string(100, 'u'));
    auto failed_link = send(a, "PUT", path_of(dir) + "/while-down?t=uri", file);
    auto failed_listing = send(a, "GET", path_of(dir) + "?t=json");
    for (const auto* failed : {&failed_upload, &failed_link, &failed_listing}) {
        EXPECT_GE(failed->status, 500u) << failed->body;
        // The wording is left open: the text has to name the cluster or storage and then say, in
        // one of four ways, that it cannot be reached.
        EXPECT_THAT(failed->body, ::testing::ContainsRegex("(cluster|storage).*(unreachable|unavailable|not respond|timed out)"));
        // Two of the requests carried the directory's capability in their path, and the error text
        // must not repeat one.
        EXPECT_THAT(failed->body, ::testing::Not(::testing::HasSubstr("URI:")));
    }

    cluster_->start();
    unsigned status = 0;
    // Each round sends a new request, since the gateway may need some time after the cluster is
    // back. The link does not ask for replace=false, so a name left by an earlier try is no
    // conflict. The status is kept outside so that the last one seen is reported if 90 seconds
    // pass.
    until(io_, [&] { return (status = send(a, "PUT", path_of(dir) + "/after?t=uri", file).status) == 201; },
          std::chrono::seconds(90));
    EXPECT_EQ(status, 201u);
    auto listed = children(a, dir);
    EXPECT_TRUE(listed.contains("after"));
    // A link answered with an error must not appear once the cluster has recovered.
    EXPECT_FALSE(listed.contains("while-down"));
    EXPECT_EQ(created(a, "PUT", "/uri", std::string(100, 'u')).substr(0, 8), "URI:CHK:");
}

TEST_F(RadosGateways, a_full_cluster_refuses_new_objects_with_a_clear_text_until_it_has_room) {
    auto& a = gateway();
    auto file = created(a, "PUT", "/uri", std::string(100, 'f'));

    cluster_->set_full(true);
    auto upload = send(a, "PUT", "/uri", std::string(100'000, 'n'));
    auto mkdir = send(a, "POST", "/uri?t=mkdir");
    // Storing a file and making a directory both need a new object, so both must be refused with
    // 507, Insufficient Storage.
    for (const auto* refused : {&upload, &mkdir}) {
        EXPECT_EQ(refused->status, 507u) << refused->body;
        EXPECT_THAT(refused->body, ::testing::HasSubstr("is full"));
    }
    // Reads go on.
    EXPECT_EQ(send(a, "GET", path_of(file)).body, std::string(100, 'f'));

    cluster_->set_full(false);
    // The same two requests now succeed through the same running gateway, without a restart.
    EXPECT_EQ(send(a, "PUT", "/uri", std::string(100'000, 'n')).status, 201u);
    EXPECT_EQ(send(a, "POST", "/uri?t=mkdir").status, 201u);
}

TEST_F(RadosGateways, the_pool_holds_no_content_entry_name_or_capability_in_the_clear) {
    auto& a = gateway();
    const std::string small = "small content a cluster operator must not read " + std::string(40, '.');
    const std::string large = [] {
        std::string text;
        while (text.size() < 5'000'000) {
            text += "large content spread over several chunks " + std::to_string(text.size()) + "\n";
        }
        return text;
    }();
    auto small_cap = created(a, "PUT", "/uri", small);
    auto large_cap = created(a, "PUT", "/uri", large);
    auto dir = created(a, "POST", "/uri?t=mkdir");
    auto sub = created(a, "POST", "/uri?t=mkdir");
    const std::string entry_name = "tax return of the household.pdf";
    const std::string sub_name = "holiday photographs";
    created(a, "PUT", path_of(dir) + "/" + net::percent_encode(entry_name) + "?t=uri", small_cap);
    created(a, "PUT", path_of(dir) + "/" + net::percent_encode(sub_name) + "?t=uri", sub);
    created(a, "PUT", path_of(sub) + "/large?t=uri", large_cap);
    // Shows that the content is really stored and readable, so its absence from the dump cannot
    // come from a failed upload.
    ASSERT_EQ(send(a, "GET", path_of(large_cap)).body, large);

    // Short excerpts are searched for because a whole text would be missed if only a part of it
    // lay in the clear. The one at 4,500,000 is within the at least 5,000,000 bytes and looks at a
    // late part of the object.
    std::vector<std::string> secrets{small.substr(0, 40), large.substr(0, 40), large.substr(4'500'000, 40),
                                     entry_name, sub_name};
    for (const auto& cap : {small_cap, large_cap, dir, sub}) {
        auto fields = testing::secrets_of(cap);
        secrets.insert(secrets.end(), fields.begin(), fields.end());
    }

    auto objects = cluster_->objects(pool_);
    // Two files and two directories were made, so fewer than four objects would mean looking at
    // the wrong pool or at nothing.
    ASSERT_GE(objects.size(), 4u) << "the objects are in the pool the test reads";
    auto dump = cluster_->dump(pool_);
    // A dump that left out the objects' data would pass the searches below without proving
    // anything, so it must be larger than the largest file.
    EXPECT_GT(dump.size(), large.size());
    for (const auto& secret : secrets) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << "found in the pool: " << ::testing::PrintToString(secret);
    }
    // Directory entries are omap keys and values of the directories' objects; their listing
    // by the tool shows neither the names.
    for (const auto& object : objects) {
        auto keys = cluster_->rados({"-p", pool_, "listomapkeys", object});
        EXPECT_EQ(keys.find(entry_name), std::string::npos) << object;
        EXPECT_EQ(keys.find(sub_name), std::string::npos) << object;
    }
}

}  // namespace
}  // namespace cedar::grove
