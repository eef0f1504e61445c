// The cedar-grove node as a separate process, spoken to over HTTP: the exact answers of the
// node web API, refusals of bad input, durability across a crash, and the test controls.
#include "grid/capability.h"
#include "net/http_client.h"
#include "support/loop.h"
#include "support/node_suite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cedar::grove {
namespace {

using grid::Capability;
using testing::GroveProcess;
using testing::run;

// Talks to the node through the plain HTTP client instead of GroveClient, so statuses and bodies
// are seen as sent. One node serves the whole suite. Each test gets its own loop and client.
class GroveNodeTest : public cedar::testing::NodeSuite<> {
protected:
    // Three simulated servers, of which two must be connected for a write, with the test controls
    // switched on. SetUp needs those controls for its reset.
    static void SetUpTestSuite() { start_node(GroveProcess::Options{3, 2, true}); }
    void SetUp() override { node_->control(io_, "reset"); }

    net::FullResponse send(std::string method, std::string target, std::string body = {}) {
        net::ClientRequest request{std::move(method), std::move(target), {}, {}};
        // A GET without content carries no body at all, while other methods send one even when it
        // is empty. That is how an empty file can be uploaded. The test reads request.method
        // because the parameter has been moved from.
        if (!body.empty() || request.method != "GET") {
            request.body = std::move(body);
        }
        return run(io_, client_.request(std::move(request)));
    }
    // Accepts 201 for something new and 200 for something already there. The check does not stop
    // the test, so after a failure the returned text is the error answer and not a capability.
    std::string created(std::string method, std::string target, std::string body = {}) {
        auto response = send(std::move(method), std::move(target), std::move(body));
        EXPECT_TRUE(response.status == 200 || response.status == 201) << response.status << " " << response.body;
        return response.body;
    }
    // Encodes the capability as a single path segment, so callers can append an entry name or a
    // query after it.
    static std::string path_of(const std::string& cap) { return "/uri/" + net::percent_encode(cap); }
    nlohmann::json listing(const std::string& cap) {
        auto response = send("GET", path_of(cap) + "?t=json");
        EXPECT_EQ(response.status, 200u) << response.body;
        return nlohmann::json::parse(response.body);
    }
    // Counts the entries directly inside the immutable store. Comparing two counts shows whether a
    // request left anything behind.
    static std::size_t stored_files() {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(node_->node_dir() / "store" / "immutable")) {
            ++count;
        }
        return count;
    }

    asio::io_context io_;
    net::HttpClient client_{io_.get_executor(), node_->endpoint()};
};

TEST_F(GroveNodeTest, welcome_lists_the_simulated_servers) {
    auto welcome = nlohmann::json::parse(send("GET", "/?t=json").body);
    ASSERT_EQ(welcome["servers"].size(), 3u);
    for (const auto& server : welcome["servers"]) {
        EXPECT_TRUE(server["connection_status"].get<std::string>().starts_with("Connected"));
    }
}

TEST_F(GroveNodeTest, immutable_files_are_convergent_and_small_ones_literal) {
    std::string data(1000, 'x');
    // The second upload of the same bytes must return the same capability with 200 in place of
    // 201. The 201 depends on no earlier test in the suite having stored this content.
    auto first = send("PUT", "/uri", data);
    auto second = send("PUT", "/uri", data);
    EXPECT_EQ(first.status, 201u);
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(first.body, second.body);
    auto cap = Capability::from_string(first.body);
    EXPECT_EQ(cap.kind(), grid::CapabilityKind::chk);
    EXPECT_EQ(cap.size(), 1000u);
    // A file can be read by giving its capability in the query or in the path, and both ways must
    // return the same bytes.
    EXPECT_EQ(send("GET", "/uri?uri=" + net::percent_encode(first.body)).body, data);
    EXPECT_EQ(send("GET", path_of(first.body)).body, data);

    // 55 bytes is the longest content kept inside the capability itself, and 56 bytes the shortest
    // that is stored. Looking for the prefix with rfind at position 0 tests only the start of the
    // string.
    EXPECT_EQ(created("PUT", "/uri", std::string(55, 'a')).rfind("URI:LIT:", 0), 0u);
    EXPECT_EQ(created("PUT", "/uri", std::string(56, 'a')).rfind("URI:CHK:", 0), 0u);
    auto empty = created("PUT", "/uri", "");
    EXPECT_EQ(empty, "URI:LIT:");
    // Eight base32 characters make 40 bits, the five bytes of hello. The node decodes them from
    // the capability without any upload.
    EXPECT_EQ(send("GET", "/uri?uri=URI%3ALIT%3Anbswy3dp").body, "hello");

    auto info = listing(first.body);
    EXPECT_EQ(info[0], "filenode");
    EXPECT_EQ(info[1]["ro_uri"], first.body);
    EXPECT_EQ(info[1]["size"], 1000);
}

TEST_F(GroveNodeTest, immutable_directories_hold_exactly_their_children) {
    auto file = created("PUT", "/uri", std::string(100, 'f'));
    // The second entry has a null ro_uri, so it links to no object and exists only to carry
    // metadata.
    nlohmann::ordered_json children{
        {"content", {"filenode", {{"ro_uri", file}, {"metadata", {{"mtime", 5}, {"ctime", 6}}}}}},
        {"metadata", {"filenode", {{"ro_uri", nullptr}, {"metadata", {{"cedar_folder", {{"author_signature", "c2ln"}}}}}}}},
    };
    auto dir = created("POST", "/uri?t=mkdir-immutable", children.dump());
    ASSERT_EQ(dir.rfind("URI:DIR2-CHK:", 0), 0u);
    // The same children give the same capability, so creating a snapshot again is harmless and
    // yields no second identity.
    EXPECT_EQ(created("POST", "/uri?t=mkdir-immutable", children.dump()), dir);

    auto info = listing(dir);
    EXPECT_EQ(info[0], "dirnode");
    EXPECT_FALSE(info[1]["mutable"].get<bool>());
    const auto& listed = info[1]["children"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed["content"][0], "filenode");
    EXPECT_EQ(listed["content"][1]["ro_uri"], file);
    // Metadata must come back as it was given, including the fields the node itself has no use
    // for.
    EXPECT_EQ(listed["content"][1]["metadata"], children["content"][1]["metadata"]);
    EXPECT_TRUE(listed["metadata"][1]["ro_uri"].is_null());
    EXPECT_EQ(listed["metadata"][1]["metadata"]["cedar_folder"]["author_signature"], "c2ln");

    // With no children the directory is small enough to be kept in the capability, as with small
    // files.
    auto tiny = created("POST", "/uri?t=mkdir-immutable", "{}");
    EXPECT_EQ(tiny.rfind("URI:DIR2-LIT:", 0), 0u);
    EXPECT_TRUE(listing(tiny)[1]["children"].empty());
}

TEST_F(GroveNodeTest, mutable_directories_link_entries_and_list_by_capability) {
    auto dir = created("POST", "/uri?t=mkdir");
    auto cap = Capability::from_string(dir);
    ASSERT_TRUE(cap.is_mutable_directory());
    auto child_dir = created("POST", "/uri?t=mkdir");
    auto file = created("PUT", "/uri", std::string(80, 'z'));

    // The four links show the status rules: 201 for a new name, 200 when an existing entry is
    // replaced, and 409 when the name is taken and replace is false.
    EXPECT_EQ(send("PUT", path_of(dir) + "/" + net::percent_encode("sub dir") + "?t=uri&replace=false", child_dir).status,
              201u);
    // The slash belongs to the entry name. Encoded, it stays part of one segment and the node must
    // not see a nested path.
    EXPECT_EQ(send("PUT", path_of(dir) + "/" + net::percent_encode("f\xc3\xbc/x") + "?t=uri", file).status, 201u);
    EXPECT_EQ(send("PUT", path_of(dir) + "/" + net::percent_encode("f\xc3\xbc/x") + "?t=uri&replace=true", file).status,
              200u);
    EXPECT_EQ(send("PUT", path_of(dir) + "/" + net::percent_encode("sub dir") + "?t=uri&replace=false", file).status,
              409u);

    auto rw = listing(dir)[1];
    EXPECT_EQ(rw["rw_uri"], dir);
    ASSERT_EQ(rw["children"].size(), 2u);
    const auto& sub = rw["children"]["sub dir"];
    EXPECT_EQ(sub[0], "dirnode");
    EXPECT_EQ(sub[1]["rw_uri"], child_dir);
    // The node's read-only form of the child must match the one Capability derives, since clients
    // compute it without asking.
    EXPECT_EQ(sub[1]["ro_uri"], Capability::from_string(child_dir).to_readonly().danger_real_capability_string());
    EXPECT_TRUE(sub[1]["metadata"].is_object());
    EXPECT_EQ(rw["children"]["f\xc3\xbc/x"][1]["ro_uri"], file);
    // An immutable file has no write capability, so the key is absent, not null.
    EXPECT_FALSE(rw["children"]["f\xc3\xbc/x"][1].contains("rw_uri"));

    // The read-only capability derived locally names the same directory for the node.
    auto readonly = cap.to_readonly().danger_real_capability_string();
    auto ro = listing(readonly)[1];
    EXPECT_FALSE(ro.contains("rw_uri"));
    EXPECT_EQ(ro["ro_uri"], readonly);
    EXPECT_EQ(ro["children"].size(), 2u);
    // Listing through a read-only capability must hide the write capabilities of the children as
    // well, or read access to a parent would give write access below it.
    EXPECT_FALSE(ro["children"]["sub dir"][1].contains("rw_uri"));
    EXPECT_EQ(send("PUT", path_of(readonly) + "/other?t=uri", file).status, 403u);
}

TEST_F(GroveNodeTest, bad_requests_get_a_short_4xx_answer_and_change_nothing) {
    auto dir = created("POST", "/uri?t=mkdir");
    auto readonly = Capability::from_string(dir).to_readonly().danger_real_capability_string();
    auto file = created("PUT", "/uri", std::string(100, 'q'));
    created("PUT", path_of(dir) + "/taken?t=uri", file);
    // Correctly formed capabilities for things that were never stored. They get past parsing, so
    // the node has to answer 404 or 409 for them, where a malformed text gets 400.
    auto unknown_chk = grid::make_chk_capability(std::string(16, 'k'), std::string(32, 'h'), 1, 3, 1000)
                           .danger_real_capability_string();
    auto unknown_snapshot = grid::make_chk_capability(std::string(16, 's'), std::string(32, 'h'), 1, 3, 300,
                                                      grid::Directory::yes)
                                .danger_real_capability_string();
    auto unknown_dir = grid::make_mutable_capability(grid::MutableFormat::sdmf, std::string(16, 'w'),
                                                     std::string(32, 'f'), grid::Directory::yes)
                           .danger_real_capability_string();
    // Taken after the setup above has stored its own objects, so any difference at the end comes
    // from the rejected requests.
    auto files_before = stored_files();

    struct Case {
        std::string method, target, body;
        unsigned status;
    };
    // Malformed or mismatched input gives 400, writing through a read-only capability 403, an
    // unknown object or path 404, an unsupported method 405, and a conflict on linking 409. An
    // immutable directory refuses a mutable directory as a child in its read-only form too, since
    // its content could still change. A file labelled dirnode is refused for the mismatch.
    std::vector<Case> cases{
        {"GET", "/uri/URI%3ABOGUS?t=json", "", 400},
        {"GET", path_of(dir) + "?t=xml", "", 400},
        {"GET", "/?t=xml", "", 400},
        {"POST", "/uri?t=frobnicate", "", 400},
        {"PUT", "/uri?t=mkdir", "data", 400},
        {"POST", "/uri?t=mkdir-immutable", "not json", 400},
        {"POST", "/uri?t=mkdir-immutable", "[1, 2]", 400},
        {"POST", "/uri?t=mkdir-immutable", R"({"a": "x"})", 400},
        {"POST", "/uri?t=mkdir-immutable", R"({"a": ["symlink", {}]})", 400},
        {"POST", "/uri?t=mkdir-immutable", R"({"a": ["dirnode", {"ro_uri": ")" + dir + R"("}]})", 400},
        {"POST", "/uri?t=mkdir-immutable", R"({"a": ["dirnode", {"ro_uri": ")" + readonly + R"("}]})", 400},
        {"POST", "/uri?t=mkdir-immutable", R"({"a": ["dirnode", {"ro_uri": ")" + file + R"("}]})", 400},
        {"POST", "/uri?t=mkdir-immutable", R"({"a": ["filenode", {"ro_uri": "URI:nope"}]})", 400},
        {"PUT", path_of(dir) + "/x?t=uri", "not a capability", 400},
        {"PUT", path_of(dir) + "/x?t=uri&replace=maybe", file, 400},
        {"PUT", path_of(dir) + "/x", file, 400},
        {"PUT", path_of(readonly) + "/x?t=uri", file, 403},
        {"PUT", path_of(file) + "/x?t=uri", file, 400},
        {"PUT", path_of(dir) + "/taken?t=uri&replace=false", file, 409},
        {"PUT", path_of(unknown_dir) + "/x?t=uri", file, 404},
        // An object the node does not hold (a power loss took it before a link flushed it)
        // is never linked: its uploader has to store it again.
        {"PUT", path_of(dir) + "/lost?t=uri", unknown_chk, 409},
        {"PUT", path_of(dir) + "/lost-snapshot?t=uri", unknown_snapshot, 409},
        {"GET", "/uri?uri=" + net::percent_encode(dir), "", 400},
        {"GET", "/uri?uri=" + net::percent_encode(unknown_chk), "", 404},
        {"GET", "/uri", "", 400},
        {"GET", path_of(unknown_dir) + "?t=json", "", 404},
        {"DELETE", "/uri", "", 405},
        {"GET", "/nowhere", "", 404},
        {"POST", "/test-controls/servers", R"({"connected": 9})", 400},
    };
    for (const auto& c : cases) {
        auto response = send(c.method, c.target, c.body);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target << " " << c.body;
        EXPECT_FALSE(response.body.empty()) << c.target;
        EXPECT_LT(response.body.size(), 120u) << c.target;
        // Many of these requests contain a capability, and an error text must not repeat it, since
        // such messages tend to end up in logs.
        EXPECT_EQ(response.body.find("URI:"), std::string::npos) << response.body;
    }
    EXPECT_EQ(net::find_header(send("DELETE", "/uri").headers, "Allow"), "GET, POST, PUT");
    EXPECT_EQ(stored_files(), files_before);
    auto entries = listing(dir)[1]["children"];
    // Only the entry linked during setup remains, so none of the refused links took effect.
    EXPECT_EQ(entries.size(), 1u);
    // A refused request must not leave a partly written file in the staging directory either.
    EXPECT_TRUE(std::filesystem::is_empty(node_->node_dir() / "store" / "tmp"));
}

TEST_F(GroveNodeTest, test_controls_change_servers_inject_faults_and_log_requests) {
    node_->control(io_, "servers", R"({"connected": 1})");
    auto welcome = nlohmann::json::parse(send("GET", "/?t=json").body);
    // The welcome page goes on listing disconnected servers, so the connected ones are counted by
    // their status text.
    int connected = 0;
    for (const auto& server : welcome["servers"]) {
        connected += server["connection_status"].get<std::string>().starts_with("Connected") ? 1 : 0;
    }
    EXPECT_EQ(connected, 1);
    // Below shares.happy (2) the node cannot place shares: writes fail, reads still work.
    EXPECT_EQ(send("POST", "/uri?t=mkdir").status, 503u);
    EXPECT_EQ(send("PUT", "/uri", std::string(100, 'w')).status, 503u);
    EXPECT_EQ(send("GET", "/uri?uri=URI%3ALIT%3Anbswy3dp").status, 200u);
    // Two servers are exactly the required number, so writes work again at the limit.
    node_->control(io_, "servers", R"({"connected": 2})");
    EXPECT_EQ(send("POST", "/uri?t=mkdir").status, 201u);

    // Restores the servers and empties the log, so that the count of six below starts from here.
    node_->control(io_, "reset");
    // The fault applies only to POST requests under /uri and lasts for two of them. The GET that
    // comes first neither fails nor uses up the count, and the third POST succeeds.
    node_->control(io_, "faults", R"({"count": 2, "status": 502, "method": "POST", "path_prefix": "/uri"})");
    EXPECT_EQ(send("GET", "/?t=json").status, 200u);
    EXPECT_EQ(send("POST", "/uri?t=mkdir").status, 502u);
    EXPECT_EQ(send("POST", "/uri?t=mkdir").status, 502u);
    EXPECT_EQ(send("POST", "/uri?t=mkdir").status, 201u);

    // Without a count the fault hits one request. The connection closes with no answer, so the
    // client reports a transport error and not a status.
    node_->control(io_, "faults", R"({"drop": true})");
    EXPECT_THROW(send("GET", "/?t=json"), boost::system::system_error);
    EXPECT_EQ(send("GET", "/?t=json").status, 200u);

    auto log = node_->requests(io_);
    // One GET, three POSTs, then the dropped GET and its repeat. Requests that met a fault are
    // logged as well, and control calls are not.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[1]["method"], "POST");
    EXPECT_EQ(log[1]["target"], "/uri?t=mkdir");
}

// Runs a node of its own, because it kills the process and needs the test controls turned off,
// which the shared node cannot offer.
TEST(GroveNodeProcess, data_survives_a_crash_and_test_controls_need_the_flag) {
    GroveProcess node(GroveProcess::Options{1, 1, false});
    asio::io_context io;
    std::string file, dir;
    {
        net::HttpClient client(io.get_executor(), node.endpoint());
        file = run(io, client.request({"PUT", "/uri", {}, std::string(5000, 'd')})).body;
        dir = run(io, client.request({"POST", "/uri?t=mkdir", {}, std::string()})).body;
        auto link = run(io, client.request({"PUT", "/uri/" + net::percent_encode(dir) + "/f?t=uri", {}, file}));
        EXPECT_EQ(link.status, 201u);
        // Without the flag the control paths do not exist, so the answer is 404 as for an unknown
        // path.
        EXPECT_EQ(run(io, client.request({"POST", "/test-controls/reset", {}, std::string()})).status, 404u);
    }
    node.kill();
    node.start();
    // A new client is made after the restart, with the endpoint asked for again instead of
    // remembered.
    net::HttpClient client(io.get_executor(), node.endpoint());
    auto listed = nlohmann::json::parse(
        run(io, client.request({"GET", "/uri/" + net::percent_encode(dir) + "?t=json", {}, {}})).body);
    // The link was acknowledged before the kill, so the entry and the file content must both be
    // there after the restart.
    EXPECT_EQ(listed[1]["children"]["f"][1]["ro_uri"], file);
    EXPECT_EQ(run(io, client.request({"GET", "/uri?uri=" + net::percent_encode(file), {}, {}})).body,
              std::string(5000, 'd'));
    // Closing standard input shuts the node down cleanly.
    EXPECT_EQ(node.stop(), 0);
}

TEST(GroveNodeProcess, upload_limit_comes_from_grove_cfg) {
    // The second argument is configuration text for the node, which here lowers the upload limit
    // to 1000 bytes.
    GroveProcess node(GroveProcess::Options{1, 1, false}, "[node]\nweb.upload_limit = 1000\n");
    asio::io_context io;
    net::HttpClient client(io.get_executor(), node.endpoint());
    auto upload = [&](std::size_t size) {
        return run(io, client.request({"PUT", "/uri", {}, std::string(size, 'u')}));
    };
    // The limit is inclusive: 1001 bytes are refused and 1000 accepted.
    EXPECT_EQ(upload(1001).status, 413u);
    auto accepted = upload(1000);
    // Stops here on failure, because the body is used below as the capability of every child.
    ASSERT_EQ(accepted.status, 201u) << accepted.body;
    // Only uploads have the setting's limit: other bodies keep their own.
    auto children = nlohmann::json::object();
    // A CHK capability has at least 87 characters in its prefix and base32 fields, so twenty
    // entries come to more than 1740 bytes, well over the limit.
    for (int i = 0; i < 20; ++i) {
        children[fmt::format("f{}", i)] = {"filenode", {{"ro_uri", accepted.body}}};
    }
    // Guards the test itself: with a smaller body, the request below would succeed even if the
    // upload limit applied to it.
    ASSERT_GT(children.dump().size(), 1000u);
    auto made = run(io, client.request({"POST", "/uri?t=mkdir-immutable", {}, children.dump()}));
    EXPECT_EQ(made.status, 201u) << made.body;
}

}  // namespace
}  // namespace cedar::grove
