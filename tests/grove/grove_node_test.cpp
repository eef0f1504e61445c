// The cedar-grove node as a separate process, spoken to over HTTP: the exact answers of the
// node web API, refusals of bad input, durability across a crash, and the test controls.
#include "grid/capability.h"
#include "net/http_client.h"
#include "support/loop.h"
#include "support/node_suite.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace cedar::grove {
namespace {

using grid::Capability;
using testing::GroveProcess;
using testing::run;

// One node process serves the whole suite through the static node_, while each test gets its own
// io_context and client. What a test stores can therefore matter to a later one, which is why the
// tests compare file counts before and after instead of expecting fixed totals.
class GroveNodeTest : public cedar::testing::NodeSuite<> {
protected:
    // Three simulated servers, of which two must be connected for a write, with the test controls
    // and the extensions both switched on.
    static void SetUpTestSuite() { start_node(GroveProcess::Options{3, 2, true, true}); }
    // Some tests leave servers disconnected or requests in the log. The reset before each test
    // puts the servers back, so that a write does not fail with 503 because of the test before it.
    void SetUp() override { node_->control(io_, "reset"); }

    net::FullResponse send(std::string method, std::string target, std::string body = {}, net::Headers headers = {}) {
        net::ClientRequest request{std::move(method), std::move(target), std::move(headers), {}};
        // A GET without text carries no body at all, while any other method carries one even when
        // it is empty. That is what lets a PUT of "" upload an empty object.
        if (!body.empty() || request.method != "GET") {
            request.body = std::move(body);
        }
        return run(io_, client_.request(std::move(request)));
    }
    std::string created(std::string method, std::string target, std::string body = {}) {
        auto response = send(std::move(method), std::move(target), std::move(body));
        // Both statuses count as success because content the node already holds is answered with
        // 200 instead of 201. The check does not end the test: on a failure the error text is
        // returned and the caller's next use of it fails too.
        EXPECT_TRUE(response.status == 200 || response.status == 201) << response.status << " " << response.body;
        return response.body;
    }
    // A capability contains colons, so it is encoded to stand as one path segment; a child's name
    // can then follow after a slash.
    static std::string path_of(const std::string& cap) { return "/uri/" + net::percent_encode(cap); }
    nlohmann::json listing(const std::string& cap) {
        auto response = send("GET", path_of(cap) + "?t=json");
        EXPECT_EQ(response.status, 200u) << response.body;
        return nlohmann::json::parse(response.body);
    }
    // Counts the entries directly under the directory without descending. Tests take the
    // difference of two counts, since earlier tests may have left files there.
    static std::size_t stored_files() {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(node_->node_dir() / "store" / "immutable")) {
            ++count;
        }
        return count;
    }

    asio::io_context io_;
    // Declared after io_ because it is built from its executor. The node must already run when the
    // fixture is constructed, which holds because SetUpTestSuite comes before the first fixture.
    net::HttpClient client_{io_.get_executor(), node_->endpoint()};
};

TEST_F(GroveNodeTest, welcome_lists_the_simulated_servers_and_the_extensions) {
    auto welcome = nlohmann::json::parse(send("GET", "/?t=json").body);
    ASSERT_EQ(welcome["servers"].size(), 3u);
    for (const auto& server : welcome["servers"]) {
        EXPECT_TRUE(server["connection_status"].get<std::string>().starts_with("Connected"));
    }
    // The comparison covers the order as well as the names, so a new or moved extension has to be
    // changed here too.
    EXPECT_EQ(welcome["extensions"],
              nlohmann::json::array({"generation", "changes-since", "link-many", "upload-many",
                                     "mkdir-immutable-many", "long-poll", "read-many", "list-many"}));
}

TEST_F(GroveNodeTest, objects_up_to_64_KiB_are_kept_without_a_file_and_larger_ones_in_one) {
    struct Case {
        std::size_t size;
        std::size_t new_files;
    };
    // The two middle sizes sit on either side of the limit: 65536 bytes add no file and 65537 add
    // one. The last is several MiB with an odd tail, so that the upload does not end on a round
    // boundary.
    for (auto [size, new_files] : {Case{1000, 0}, Case{65536, 0}, Case{65537, 1}, Case{3 * 1024 * 1024 + 5, 1}}) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // The pattern repeats only every 251 bytes, a prime, so blocks of a power-of-two size
            // do not look alike and a swapped or repeated block would show. The size shifts the
            // start: for 1000 bytes the first two values are 247 and 134.
            data[i] = static_cast<char>((i * 7919 + size) % 251);
        }
        // Counted anew for each size, because the changed copies uploaded at the end of the round
        // add files of their own when they are large.
        auto files_before = stored_files();
        auto cap = created("PUT", "/uri", data);
        EXPECT_EQ(stored_files(), files_before + new_files) << size;
        EXPECT_EQ(send("GET", "/uri?uri=" + net::percent_encode(cap)).body, data) << size;
        EXPECT_EQ(Capability::from_string(cap).size(), size);
        // Every part of a large upload counts towards its capability.
        for (auto at : {std::size_t{0}, size / 2, size - 1}) {
            // Flipping the lowest bit of one byte keeps the length, so only the content can make
            // the capability differ. First, middle and last byte are tried in turn, each on a
            // fresh copy.
            auto changed = data;
            changed[at] = static_cast<char>(changed[at] ^ 1);
            EXPECT_NE(created("PUT", "/uri", changed), cap) << size << " at " << at;
        }
    }
}

TEST_F(GroveNodeTest, a_large_upload_cut_off_halfway_leaves_nothing_behind) {
    auto tmp = node_->node_dir() / "store" / "tmp";
    {
        // The socket lives in this block only. Its destructor closes the connection while the node
        // still expects most of the body.
        asio::ip::tcp::socket socket(io_);
        socket.connect({asio::ip::make_address(node_->endpoint().host), node_->endpoint().port});
        // The header announces 67108864 bytes, but only 5242897 follow, so the node cannot take
        // the upload for complete.
        asio::write(socket, asio::buffer(std::string("PUT /uri HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n")));
        std::string part(5 * 1024 * 1024 + 17, 'p');
        asio::write(socket, asio::buffer(part));
        // The cut must come after the node has begun to write its temporary file. Without this
        // wait the check for an empty directory below could pass before anything had been written.
        EXPECT_TRUE(cedar::testing::until(io_, [&] { return !std::filesystem::is_empty(tmp); },
                                          std::chrono::seconds(30)));
    }
    EXPECT_TRUE(cedar::testing::until(io_, [&] { return std::filesystem::is_empty(tmp); }, std::chrono::seconds(30)));
    // A complete upload afterwards shows that the broken one did not keep the node from storing
    // and returning data.
    auto data = std::string(3 * 1024 * 1024, 'q');
    auto cap = created("PUT", "/uri", data);
    EXPECT_EQ(send("GET", "/uri?uri=" + net::percent_encode(cap)).body, data);
}

TEST_F(GroveNodeTest, immutable_files_are_convergent_and_small_ones_literal) {
    std::string data(1000, 'x');
    // The same bytes are sent twice: the first answer is 201 for a new object, the second 200 with
    // the same capability.
    auto first = send("PUT", "/uri", data);
    auto second = send("PUT", "/uri", data);
    EXPECT_EQ(first.status, 201u);
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(first.body, second.body);
    auto cap = Capability::from_string(first.body);
    EXPECT_EQ(cap.kind(), grid::CapabilityKind::chk);
    EXPECT_EQ(cap.size(), 1000u);
    EXPECT_EQ(send("GET", "/uri?uri=" + net::percent_encode(first.body)).body, data);
    EXPECT_EQ(send("GET", path_of(first.body)).body, data);

    // The limit for literals lies between these two: 55 bytes are carried inside the capability,
    // 56 are stored. rfind with position 0 looks at the start only, so a result of 0 means that
    // the text begins with the prefix.
    EXPECT_EQ(created("PUT", "/uri", std::string(55, 'a')).rfind("URI:LIT:", 0), 0u);
    EXPECT_EQ(created("PUT", "/uri", std::string(56, 'a')).rfind("URI:CHK:", 0), 0u);
    auto empty = created("PUT", "/uri", "");
    EXPECT_EQ(empty, "URI:LIT:");
    // A literal capability holds its data, so the node can answer for one that was never uploaded
    // to it.
    EXPECT_EQ(send("GET", "/uri?uri=URI%3ALIT%3Anbswy3dp").body, "hello");

    // A listing is a pair of the node's type and an object with its details; for a file the
    // details hold the capability and the size.
    auto info = listing(first.body);
    EXPECT_EQ(info[0], "filenode");
    EXPECT_EQ(info[1]["ro_uri"], first.body);
    EXPECT_EQ(info[1]["size"], 1000);
}

TEST_F(GroveNodeTest, immutable_directories_hold_exactly_their_children) {
    auto file = created("PUT", "/uri", std::string(100, 'f'));
    // A braced list becomes a JSON object only if every element is a pair that starts with a
    // string. The lists that begin with "filenode" therefore become arrays of two, and the lists
    // of pairs inside them become objects. The second child has no capability but only metadata,
    // which a directory must keep as well.
    nlohmann::ordered_json children{
        {"content", {"filenode", {{"ro_uri", file}, {"metadata", {{"mtime", 5}, {"ctime", 6}}}}}},
        {"metadata", {"filenode", {{"ro_uri", nullptr}, {"metadata", {{"cedar_folder", {{"author_signature", "c2ln"}}}}}}}},
    };
    auto dir = created("POST", "/uri?t=mkdir-immutable", children.dump());
    ASSERT_EQ(dir.rfind("URI:DIR2-CHK:", 0), 0u);
    // Directories are convergent like files: the same children give the same capability again.
    EXPECT_EQ(created("POST", "/uri?t=mkdir-immutable", children.dump()), dir);

    auto info = listing(dir);
    EXPECT_EQ(info[0], "dirnode");
    EXPECT_FALSE(info[1]["mutable"].get<bool>());
    const auto& listed = info[1]["children"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed["content"][0], "filenode");
    EXPECT_EQ(listed["content"][1]["ro_uri"], file);
    EXPECT_EQ(listed["content"][1]["metadata"], children["content"][1]["metadata"]);
    EXPECT_TRUE(listed["metadata"][1]["ro_uri"].is_null());
    EXPECT_EQ(listed["metadata"][1]["metadata"]["cedar_folder"]["author_signature"], "c2ln");

    // An empty directory is small enough to be carried in its capability, and it still has to list
    // as a directory without children.
    auto tiny = created("POST", "/uri?t=mkdir-immutable", "{}");
    EXPECT_EQ(tiny.rfind("URI:DIR2-LIT:", 0), 0u);
    EXPECT_TRUE(listing(tiny)[1]["children"].empty());
}

TEST_F(GroveNodeTest, an_immutable_directory_is_kept_in_one_spelling_whatever_the_request_spells) {
    // The kept bytes decide the directory's capability, so they are pinned here byte for byte.
    struct Case {
        std::string body, kept;
    };
    // In the first case the null "rw_uri" and the unknown member are dropped. In the second a
    // missing "ro_uri" is written as null, ahead of the metadata. In the third the escaped letter
    // becomes plain UTF-8, while the line break stays escaped.
    const std::vector<Case> cases{
        {R"({"a": ["filenode", {"ro_uri": "URI:LIT:", "rw_uri": null, "other": 1}]})",
         R"({"a":["filenode",{"ro_uri":"URI:LIT:"}]})"},
        {R"({"a": ["filenode", {"metadata": {"k": 2.5}}]})", R"({"a":["filenode",{"ro_uri":null,"metadata":{"k":2.5}}]})"},
        {R"({"\u00fc\n": ["dirnode", {"ro_uri": "URI:DIR2-LIT:"}]})",
         "{\"\xc3\xbc\\n\":[\"dirnode\",{\"ro_uri\":\"URI:DIR2-LIT:\"}]}"},
    };
    for (const auto& c : cases) {
        auto cap = Capability::from_string(created("POST", "/uri?t=mkdir-immutable", c.body));
        // Only a literal directory carries its text in the capability, so the kind has to be right
        // before the text can be compared.
        ASSERT_EQ(cap.kind(), grid::CapabilityKind::dir2_lit) << c.body;
        EXPECT_EQ(cap.parts().data, c.kept);
    }
    // A larger one is stored, sorted by name; its size is the kept text's.
    const std::string kept =
        R"({"a":["dirnode",{"ro_uri":"URI:DIR2-LIT:"}],"b":["filenode",{"ro_uri":"URI:LIT:","metadata":{"z":null,"y":[true]}}]})";
    // The request names "b" before "a" and has spaces after colons and commas. The text is too
    // long for a literal, so the check goes through the length in the capability, which would be
    // larger if the spaces were kept.
    auto cap = Capability::from_string(created(
        "POST", "/uri?t=mkdir-immutable",
        R"({"b": ["filenode", {"ro_uri": "URI:LIT:", "metadata": {"z": null, "y": [true]}}], "a": ["dirnode", {"ro_uri": "URI:DIR2-LIT:"}]})"));
    EXPECT_EQ(cap.kind(), grid::CapabilityKind::dir2_chk);
    EXPECT_EQ(cap.size(), kept.size());
}

TEST_F(GroveNodeTest, mutable_directories_link_entries_and_list_by_capability) {
    auto dir = created("POST", "/uri?t=mkdir");
    auto cap = Capability::from_string(dir);
    ASSERT_TRUE(cap.is_mutable_directory());
    auto child_dir = created("POST", "/uri?t=mkdir");
    auto file = created("PUT", "/uri", std::string(80, 'z'));

    // A new name is linked even with replace=false, which matters only once the name is taken. The
    // answer 201 stands for a new entry.
    EXPECT_EQ(send("PUT", path_of(dir) + "/" + net::percent_encode("sub dir") + "?t=uri&replace=false", child_dir).status,
              201u);
    // The slash belongs to the child's name. It must be percent-encoded, or it would read as a
    // separator in the path.
    EXPECT_EQ(send("PUT", path_of(dir) + "/" + net::percent_encode("f\xc3\xbc/x") + "?t=uri", file).status, 201u);
    // Linking over an existing name answers 200, as the entry is replaced and not added.
    EXPECT_EQ(send("PUT", path_of(dir) + "/" + net::percent_encode("f\xc3\xbc/x") + "?t=uri&replace=true", file).status,
              200u);
    // The name is taken and may not be replaced, so the directory stays as it was; the listing
    // below still finds the subdirectory under it.
    EXPECT_EQ(send("PUT", path_of(dir) + "/" + net::percent_encode("sub dir") + "?t=uri&replace=false", file).status,
              409u);

    auto rw = listing(dir)[1];
    EXPECT_EQ(rw["rw_uri"], dir);
    ASSERT_EQ(rw["children"].size(), 2u);
    const auto& sub = rw["children"]["sub dir"];
    EXPECT_EQ(sub[0], "dirnode");
    EXPECT_EQ(sub[1]["rw_uri"], child_dir);
    // The node's read-only form of the child must equal the one derived here without asking the
    // node.
    EXPECT_EQ(sub[1]["ro_uri"], Capability::from_string(child_dir).to_readonly().danger_real_capability_string());
    EXPECT_TRUE(sub[1]["metadata"].is_object());
    EXPECT_EQ(rw["children"]["f\xc3\xbc/x"][1]["ro_uri"], file);
    // A file is immutable and has no write capability, so the member is absent and not null.
    EXPECT_FALSE(rw["children"]["f\xc3\xbc/x"][1].contains("rw_uri"));

    // The read-only capability derived locally names the same directory for the node.
    auto readonly = cap.to_readonly().danger_real_capability_string();
    // Listing through the read-only capability must not give away any right to write: neither the
    // directory's own write capability nor the subdirectory's may appear, though the children
    // themselves are all there.
    auto ro = listing(readonly)[1];
    EXPECT_FALSE(ro.contains("rw_uri"));
    EXPECT_EQ(ro["ro_uri"], readonly);
    EXPECT_EQ(ro["children"].size(), 2u);
    EXPECT_FALSE(ro["children"]["sub dir"][1].contains("rw_uri"));
    EXPECT_EQ(send("PUT", path_of(readonly) + "/other?t=uri", file).status, 403u);
}

TEST_F(GroveNodeTest, bad_requests_get_a_short_4xx_answer_and_change_nothing) {
    auto dir = created("POST", "/uri?t=mkdir");
    auto readonly = Capability::from_string(dir).to_readonly().danger_real_capability_string();
    auto file = created("PUT", "/uri", std::string(100, 'q'));
    created("PUT", path_of(dir) + "/taken?t=uri", file);
    // These capabilities are well formed but made from invented keys and hashes. Requests with
    // them get past parsing and fail because the node lacks the object, which separates 404 and
    // 409 from the 400 of malformed text.
    auto unknown_chk = grid::make_chk_capability(std::string(16, 'k'), std::string(32, 'h'), 1, 3, 1000)
                           .danger_real_capability_string();
    auto unknown_snapshot = grid::make_chk_capability(std::string(16, 's'), std::string(32, 'h'), 1, 3, 300,
                                                      grid::Directory::yes)
                                .danger_real_capability_string();
    auto unknown_dir = grid::make_mutable_capability(grid::MutableFormat::sdmf, std::string(16, 'w'),
                                                     std::string(32, 'f'), grid::Directory::yes)
                           .danger_real_capability_string();
    // Counted after the setup, so that whatever is added from here on comes from a request that
    // should have been refused.
    auto files_before = stored_files();

    struct Case {
        std::string method, target, body;
        unsigned status;
    };
    // The node tells apart what it cannot understand (400), a missing right to write (403), an
    // unknown object or path (404), a method it does not serve (405) and a conflict with what is
    // there (409).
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
        // Whoever knows a capability can use it, so an error text must not repeat one from the
        // request, where it could end up in a log.
        EXPECT_EQ(response.body.find("URI:"), std::string::npos) << response.body;
    }
    // A 405 answer has to name the methods that the path does accept.
    EXPECT_EQ(net::find_header(send("DELETE", "/uri").headers, "Allow"), "GET, POST, PUT");
    EXPECT_EQ(stored_files(), files_before);
    auto entries = listing(dir)[1]["children"];
    // Only "taken" from the setup is there; neither the refused links nor the one with
    // replace=false changed the directory.
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(node_->node_dir() / "store" / "tmp"));
}

TEST_F(GroveNodeTest, test_controls_change_servers_inject_faults_and_log_requests) {
    // The welcome page keeps listing all the servers; only their status text changes, which is why
    // the connected ones are counted below.
    node_->control(io_, "servers", R"({"connected": 1})");
    auto welcome = nlohmann::json::parse(send("GET", "/?t=json").body);
    int connected = 0;
    for (const auto& server : welcome["servers"]) {
        connected += server["connection_status"].get<std::string>().starts_with("Connected") ? 1 : 0;
    }
    EXPECT_EQ(connected, 1);
    // Below shares.happy (2) the node cannot place shares: writes fail, reads still work.
    EXPECT_EQ(send("POST", "/uri?t=mkdir").status, 503u);
    EXPECT_EQ(send("PUT", "/uri", std::string(100, 'w')).status, 503u);
    // This literal needs no server at all, as its data is in the capability.
    EXPECT_EQ(send("GET", "/uri?uri=URI%3ALIT%3Anbswy3dp").status, 200u);
    node_->control(io_, "servers", R"({"connected": 2})");
    EXPECT_EQ(send("POST", "/uri?t=mkdir").status, 201u);

    // Besides restoring the servers, this empties the request log, so the count at the end starts
    // here.
    node_->control(io_, "reset");
    // The fault hits only requests that match both method and path, and only twice. The GET that
    // follows passes without using up one of the two, and the third POST succeeds.
    node_->control(io_, "faults", R"({"count": 2, "status": 502, "method": "POST", "path_prefix": "/uri"})");
    EXPECT_EQ(send("GET", "/?t=json").status, 200u);
    EXPECT_EQ(send("POST", "/uri?t=mkdir").status, 502u);
    EXPECT_EQ(send("POST", "/uri?t=mkdir").status, 502u);
    EXPECT_EQ(send("POST", "/uri?t=mkdir").status, 201u);

    // A dropped connection fails a request that may change something (a read would be asked
    // again on a new connection).
    node_->control(io_, "faults", R"({"drop": true})");
    EXPECT_THROW(send("POST", "/uri?t=mkdir"), boost::system::system_error);
    EXPECT_EQ(send("GET", "/?t=json").status, 200u);

    auto log = node_->requests(io_);
    // The six are the GET, the three POSTs, the dropped POST and the last GET. Requests answered
    // by a fault are logged too, while calls to the controls are not. Index 1 is the first POST
    // that got 502.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[1]["method"], "POST");
    EXPECT_EQ(log[1]["target"], "/uri?t=mkdir");
}

std::string base64(const std::string& bytes) {
    // The length from libsodium includes the terminating NUL that the encoder writes, so the
    // buffer has room for it. Empty input gives a length of 1 and, once the NUL is removed, an
    // empty string.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

// Empty when the header is absent, which the tests use to check that an answer carries no
// generation.
std::optional<std::string> etag_of(const net::FullResponse& response) {
    return net::find_header(response.headers, "ETag");
}

TEST_F(GroveNodeTest, listings_carry_the_generation_and_an_unchanged_one_answers_304) {
    auto dir = created("POST", "/uri?t=mkdir");
    auto readonly = Capability::from_string(dir).to_readonly().danger_real_capability_string();
    auto file = created("PUT", "/uri", std::string(100, 'g'));
    auto tag = [&](const std::string& cap) { return etag_of(send("GET", path_of(cap) + "?t=json")).value_or(""); };
    // Takes the digits out of a tag such as "g12" in its quotes: five characters, from position 2
    // for 5 - 3 = 2 characters, gives 12. The tag must be present, because substr throws on an
    // empty string.
    auto generation = [&](const std::string& etag) { return std::stoll(etag.substr(2, etag.size() - 3)); };

    auto first = tag(dir);
    // A new directory starts at generation 0, and its read-only capability shows the same
    // generation as the write one.
    ASSERT_EQ(first, "\"g0\"");
    EXPECT_EQ(tag(readonly), first);
    // The condition holds for the bare tag, for a list with the tag among others, and for the weak
    // form with W/ in front.
    for (const auto& none_match : {first, "\"g7\", " + first, "W/" + first}) {
        auto unchanged = send("GET", path_of(readonly) + "?t=json", {}, {{"If-None-Match", none_match}});
        EXPECT_EQ(unchanged.status, 304u) << none_match;
        EXPECT_TRUE(unchanged.body.empty());
        EXPECT_EQ(etag_of(unchanged), first);
    }

    created("PUT", path_of(dir) + "/one?t=uri", file);
    auto second = tag(dir);
    EXPECT_NE(second, first);
    // The outdated tag no longer matches, so the whole listing comes back with the new tag.
    auto changed = send("GET", path_of(dir) + "?t=json", {}, {{"If-None-Match", first}});
    EXPECT_EQ(changed.status, 200u);
    EXPECT_EQ(etag_of(changed), second);
    EXPECT_EQ(nlohmann::json::parse(changed.body)[1]["children"].size(), 1u);

    // A refused change leaves the generation; a batch moves it once.
    EXPECT_EQ(send("PUT", path_of(dir) + "/one?t=uri&replace=false", file).status, 409u);
    EXPECT_EQ(tag(dir), second);
    nlohmann::json batch{{"entries", {{{"name", "two"}, {"cap", file}}, {{"name", "three"}, {"cap", file}}}}};
    EXPECT_EQ(send("POST", path_of(dir) + "?t=link-many", batch.dump()).status, 200u);
    // The batch links two names but counts as one change, so the generation grows by 1 and not by
    // 2.
    EXPECT_EQ(generation(tag(dir)), generation(second) + 1);

    // Only what changed since a generation handed out; a later one than the node's gets the
    // whole listing, unmarked.
    auto since = [&](const std::string& value) {
        return send("GET", path_of(readonly) + "?t=json&changes-since=" + value);
    };
    // The document is kept in a variable because items() only refers to it. nlohmann::json holds
    // object members sorted by name, so the expected lists are alphabetical: "three" comes before
    // "two".
    auto names = [](const net::FullResponse& response) {
        std::vector<std::string> result;
        auto listed = nlohmann::json::parse(response.body);
        for (const auto& [name, child] : listed[1]["children"].items()) {
            result.push_back(name);
        }
        return result;
    };
    // Generation `second` already includes "one", so only the two names from the batch are listed.
    // The Changes-Since header repeats the number asked for and marks the answer as partial, while
    // the ETag is the current one.
    auto delta = since(std::to_string(generation(second)));
    EXPECT_EQ(delta.status, 200u);
    EXPECT_EQ(names(delta), (std::vector<std::string>{"three", "two"}));
    EXPECT_EQ(net::find_header(delta.headers, "Changes-Since"), std::to_string(generation(second)));
    EXPECT_EQ(etag_of(delta), tag(dir));
    EXPECT_EQ(names(since("0")), (std::vector<std::string>{"one", "three", "two"}));
    // One past the current generation is a number that the node has not reached. The missing
    // header tells the client that it holds a full listing and not a difference.
    auto ahead = since(std::to_string(generation(tag(dir)) + 1));
    EXPECT_EQ(names(ahead), (std::vector<std::string>{"one", "three", "two"}));
    EXPECT_FALSE(net::find_header(ahead.headers, "Changes-Since"));
    for (const auto* bad : {"x", "-1", "1x", ""}) {
        EXPECT_EQ(since(bad).status, 400u) << bad;
    }

    auto immutable = created("POST", "/uri?t=mkdir-immutable", R"({"f": ["filenode", {"ro_uri": ")" + file + R"("}]})");
    // An immutable directory has no generations, so its listing carries no tag.
    EXPECT_FALSE(etag_of(send("GET", path_of(immutable) + "?t=json")));
}

TEST_F(GroveNodeTest, a_long_poll_answers_at_the_change_or_at_its_timeout_and_refuses_a_longer_wait) {
    auto dir = created("POST", "/uri?t=mkdir");
    auto readonly = Capability::from_string(dir).to_readonly().danger_real_capability_string();
    auto file = created("PUT", "/uri", std::string(100, 'w'));
    auto first = etag_of(send("GET", path_of(dir) + "?t=json")).value_or("");

    // Waiting on the read-only capability, woken by a link through the write one.
    net::HttpClient waiter(io_.get_executor(), node_->endpoint());
    // The request waits on a client of its own, which leaves client_ free to make the change
    // meanwhile. The tag is the current one, as otherwise the node would answer at once.
    net::ClientRequest wait{"GET", path_of(readonly) + "?t=json&wait=30", {{"If-None-Match", first}}, {}};
    auto waiting = testing::start(io_, waiter.request(std::move(wait)));
    // The earlier requests ran the context until it had no work left, which stops it. Without the
    // restart run_for would return immediately and the request would never be sent.
    io_.restart();
    // Gives the request time to reach the node and wait there. It must still be open afterwards,
    // or the link below would not be what wakes it.
    io_.run_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(waiting.done());
    // Sending this request runs io_ as well, so the waiting answer may already arrive during the
    // call.
    created("PUT", path_of(dir) + "/one?t=uri", file);
    testing::until(io_, [&] { return waiting.done(); });
    auto woken = waiting.result().get();
    EXPECT_EQ(woken.status, 200u);
    EXPECT_NE(etag_of(woken), first);
    EXPECT_EQ(nlohmann::json::parse(woken.body)[1]["children"].size(), 1u);

    // Nothing changes: 304 once the time is up; an old generation answers at once.
    auto second = etag_of(woken).value_or("");
    // The lower bound of 900 ms for a wait of one second shows that the node really waited, with
    // some room for differences between clocks and timers.
    const auto began = std::chrono::steady_clock::now();
    auto timed_out = send("GET", path_of(dir) + "?t=json&wait=1", {}, {{"If-None-Match", second}});
    EXPECT_EQ(timed_out.status, 304u);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
    EXPECT_EQ(send("GET", path_of(dir) + "?t=json&wait=30", {}, {{"If-None-Match", first}}).status, 200u);

    // A wait of 30 seconds is taken above, 61 is refused. Fractions, negative numbers and an empty
    // value are refused as well, and are not rounded or ignored.
    for (const auto* bad : {"61", "-1", "x", "1.5", ""}) {
        EXPECT_EQ(send("GET", path_of(dir) + "?t=json&wait=" + bad, {}, {{"If-None-Match", second}}).status, 400u)
            << bad;
    }
}

TEST_F(GroveNodeTest, link_many_links_what_passes_in_one_change_with_a_result_per_entry) {
    auto dir = created("POST", "/uri?t=mkdir");
    auto sub = created("POST", "/uri?t=mkdir");
    auto file = created("PUT", "/uri", std::string(100, 'm'));
    auto other = created("PUT", "/uri", std::string(100, 'o'));
    created("PUT", path_of(dir) + "/taken?t=uri", file);
    created("PUT", path_of(dir) + "/kept?t=uri", file);
    auto unknown_chk = grid::make_chk_capability(std::string(16, 'k'), std::string(32, 'h'), 1, 3, 1000)
                           .danger_real_capability_string();

    struct Case {
        std::string name, cap;
        bool replace;
        unsigned status;
    };
    // "taken" and "kept" exist beforehand and differ only in the replace flag: the first is
    // exchanged, the second refused. An object that the node lacks, a malformed capability and an
    // empty name fail on their own without holding back the entries around them. The slash in the
    // last name needs no encoding, since it travels in JSON.
    std::vector<Case> cases{
        {"new", file, false, 201},         {"taken", other, true, 200},      {"kept", other, false, 409},
        {"lost", unknown_chk, true, 409},  {"bad", "URI:nope", true, 400},   {"", file, true, 400},
        {"sub dir/\xc3\xbc", sub, true, 201},
    };
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& c : cases) {
        entries.push_back({{"name", c.name}, {"cap", c.cap}, {"replace", c.replace}});
    }
    auto response = send("POST", path_of(dir) + "?t=link-many", nlohmann::json{{"entries", entries}}.dump());
    // The request as a whole succeeds although four of its entries are refused; their outcome is
    // found only in the results, which come in the order of the entries.
    ASSERT_EQ(response.status, 200u) << response.body;
    auto results = nlohmann::json::parse(response.body)["results"];
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(results[i]["status"], cases[i].status) << cases[i].name;
        // A reason is given only for a refused entry, and like the other error texts it must not
        // contain a capability.
        bool refused = cases[i].status >= 300;
        EXPECT_EQ(results[i].contains("reason"), refused) << cases[i].name;
        if (refused) {
            EXPECT_EQ(results[i]["reason"].get<std::string>().find("URI:"), std::string::npos);
        }
    }

    // Four children remain: the two from the setup, "new" and the subdirectory. "taken" now names
    // the other file, while "kept" still names its first one.
    auto children = listing(dir)[1]["children"];
    EXPECT_EQ(children.size(), 4u);
    EXPECT_EQ(children["new"][1]["ro_uri"], file);
    EXPECT_EQ(children["taken"][1]["ro_uri"], other);
    EXPECT_EQ(children["kept"][1]["ro_uri"], file);
    EXPECT_EQ(children["sub dir/\xc3\xbc"][1]["rw_uri"], sub);
}

TEST_F(GroveNodeTest, link_many_refuses_whole_requests_as_a_single_link_does) {
    auto dir = created("POST", "/uri?t=mkdir");
    auto readonly = Capability::from_string(dir).to_readonly().danger_real_capability_string();
    auto file = created("PUT", "/uri", std::string(100, 'w'));
    auto unknown_dir = grid::make_mutable_capability(grid::MutableFormat::sdmf, std::string(16, 'w'),
                                                     std::string(32, 'f'), grid::Directory::yes)
                           .danger_real_capability_string();
    auto one = [&](const nlohmann::json& entry) { return nlohmann::json{{"entries", {entry}}}.dump(); };
    auto good = one({{"name", "x"}, {"cap", file}});
    nlohmann::json too_many = nlohmann::json::array();
    // The names run from "0" to "4096" and are all different, so that the refusal comes from the
    // number of entries and not from a repeated name.
    for (int i = 0; i < 4097; ++i) {
        too_many.push_back({{"name", std::to_string(i)}, {"cap", file}});
    }
    // Remembered to show at the end that none of the refused requests moved the generation.
    auto etag = etag_of(send("GET", path_of(dir) + "?t=json"));

    struct Case {
        std::string target, body;
        unsigned status;
    };
    // Most of these have an error in the shape of the body, which fails the request as a whole and
    // not just one entry; two entries with the same name count as such an error. The last five
    // bodies are good, so there the refusal comes from the operation's name or from the
    // directory's capability.
    std::vector<Case> cases{
        {path_of(dir) + "?t=link-many", "not json", 400},
        {path_of(dir) + "?t=link-many", "[]", 400},
        {path_of(dir) + "?t=link-many", R"({"entries": {}})", 400},
        {path_of(dir) + "?t=link-many", R"({"entries": [1]})", 400},
        {path_of(dir) + "?t=link-many", one({{"name", 5}, {"cap", file}}), 400},
        {path_of(dir) + "?t=link-many", one({{"name", "x"}}), 400},
        {path_of(dir) + "?t=link-many", one({{"name", "x"}, {"cap", file}, {"replace", "yes"}}), 400},
        {path_of(dir) + "?t=link-many",
         nlohmann::json{{"entries", {{{"name", "x"}, {"cap", file}}, {{"name", "x"}, {"cap", file}}}}}.dump(), 400},
        {path_of(dir) + "?t=link-many", nlohmann::json{{"entries", too_many}}.dump(), 400},
        {path_of(dir) + "?t=link-more", good, 400},
        {"/uri/URI%3ABOGUS?t=link-many", good, 400},
        {path_of(file) + "?t=link-many", good, 400},
        {path_of(readonly) + "?t=link-many", good, 403},
        {path_of(unknown_dir) + "?t=link-many", good, 404},
    };
    for (const auto& c : cases) {
        auto response = send("POST", c.target, c.body);
        EXPECT_EQ(response.status, c.status) << c.target << " " << c.body.substr(0, 100);
        EXPECT_LT(response.body.size(), 120u);
        EXPECT_EQ(response.body.find("URI:"), std::string::npos) << response.body;
    }
    // One connected server is fewer than the two that a write needs. A batch then fails as a whole
    // with 503, while the listing below still works.
    node_->control(io_, "servers", R"({"connected": 1})");
    EXPECT_EQ(send("POST", path_of(dir) + "?t=link-many", good).status, 503u);
    EXPECT_TRUE(listing(dir)[1]["children"].empty());
    EXPECT_EQ(etag_of(send("GET", path_of(dir) + "?t=json")), etag);
}

TEST_F(GroveNodeTest, upload_many_stores_each_object_as_a_single_upload_would) {
    // The sizes cover a literal, two stored objects of which the second has the largest size
    // allowed here, a repeat of the second entry, and an empty object. A repeat gets its own place
    // in the answer.
    std::vector<std::string> objects{std::string(55, 'l'), std::string(1000, 'u'), std::string(65536, 'v'),
                                     std::string(1000, 'u'), ""};
    nlohmann::json encoded = nlohmann::json::array();
    for (const auto& object : objects) {
        encoded.push_back(base64(object));
    }
    // The count must not change: objects of up to 65536 bytes are kept without a file of their
    // own, in a batch as well.
    auto files_before = stored_files();
    auto response = send("POST", "/uri?t=upload-many", nlohmann::json{{"objects", encoded}}.dump());
    ASSERT_EQ(response.status, 200u) << response.body;
    auto caps = nlohmann::json::parse(response.body)["caps"];
    ASSERT_EQ(caps.size(), objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The single upload comes after the batch on purpose. Its capability is the measure for
        // the batch's, and its status shows that the batch really stored the object.
        auto single = send("PUT", "/uri", objects[i]);
        EXPECT_EQ(single.status, 200u) << i;  // stored already, by the batch
        EXPECT_EQ(caps[i], single.body) << i;
        EXPECT_EQ(send("GET", "/uri?uri=" + net::percent_encode(caps[i].get<std::string>())).body, objects[i]);
    }
    EXPECT_EQ(stored_files(), files_before);

    // Any JSON spelling of the same batch stores the same objects: the node's own clients'
    // spelling and the others (escapes, spacing, other members) are read alike.
    const std::string slashes = base64(std::string(57, '\xff'));  // all '/'
    std::string escaped = slashes;
    // Each slash becomes a backslash and a slash, which JSON reads as a plain slash. The step of 2
    // goes past both characters: the slash at 0 moves to 1 and the search resumes at 2. With a
    // smaller step it would find the same slash again and never end.
    for (std::size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 2) {
        escaped.replace(at, 1, "\\/");
    }
    const std::string second = base64(std::string(100, 's'));
    // In turn: the plain spelling, extra spaces with a line break at the end, escaped slashes, and
    // an unknown member before the list.
    const std::vector<std::string> spellings{
        R"({"objects": [")" + slashes + R"(", ")" + second + R"("]})",
        R"( { "objects" : [ ")" + slashes + R"(" , ")" + second + "\" ] }\n",
        R"({"objects": [")" + escaped + R"(", ")" + second + R"("]})",
        R"({"other": 1, "objects": [")" + slashes + R"(", ")" + second + R"("]})",
    };
    std::optional<nlohmann::json> first_caps;
    for (const auto& body : spellings) {
        auto answer = send("POST", "/uri?t=upload-many", body);
        ASSERT_EQ(answer.status, 200u) << body << answer.body;
        auto spelled = nlohmann::json::parse(answer.body)["caps"];
        ASSERT_EQ(spelled.size(), 2u) << body;
        // The first answer becomes the measure for the others. That it is right in itself is
        // checked below, by reading the first object back.
        if (!first_caps) {
            first_caps = spelled;
        }
        EXPECT_EQ(spelled, *first_caps) << body;
    }
    EXPECT_EQ(send("GET", "/uri?uri=" + net::percent_encode((*first_caps)[0].get<std::string>())).body,
              std::string(57, '\xff'));
    EXPECT_EQ(send("POST", "/uri?t=upload-many", R"({"objects": []})").body, R"({"caps":[]})");

    // A bad object fails the whole request, naming it, and stores nothing.
    auto fresh = base64(std::string(300, 'f'));
    struct Case {
        std::string body, names;
    };
    // Objects are counted from 0, so "Object 1" is the second. The first one is good each time,
    // which would let a node that stores as it goes keep it. The bad ones are a number, characters
    // outside the alphabet, the URL-safe alphabet, and an object one byte over the limit.
    std::vector<Case> cases{
        {"not json", "objects"},
        {R"({"objects": "x"})", "objects"},
        {R"({"objects": [")" + fresh + R"(", 7]})", "Object 1"},
        {R"({"objects": [")" + fresh + R"(", "!!!!"]})", "Object 1"},
        {R"({"objects": [")" + fresh + R"(", "-_-_"]})", "Object 1"},
        {R"({"objects": [")" + fresh + R"(", ")" + base64(std::string(65537, 'x')) + R"("]})", "Object 1"},
    };
    for (const auto& c : cases) {
        auto refused = send("POST", "/uri?t=upload-many", c.body);
        EXPECT_EQ(refused.status, 400u) << c.body.substr(0, 80);
        EXPECT_NE(refused.body.find(c.names), std::string::npos) << refused.body;
    }
    // Had any refused batch stored its first object, this upload would answer 200.
    EXPECT_EQ(send("PUT", "/uri", std::string(300, 'f')).status, 201u);
}

TEST_F(GroveNodeTest, mkdir_immutable_many_makes_each_directory_as_mkdir_immutable_would) {
    auto file = created("PUT", "/uri", std::string(100, 'd'));
    // Both directories hold the same file under the same name and differ only in the metadata,
    // which is enough to give them different capabilities.
    nlohmann::json first{{"content", {"filenode", {{"ro_uri", file}, {"metadata", {{"mtime", 1}}}}}}};
    nlohmann::json second{{"content", {"filenode", {{"ro_uri", file}, {"metadata", {{"mtime", 2}}}}}}};
    // The empty directory in the middle gives a literal between two stored ones, so a result in
    // the wrong place would be noticed.
    nlohmann::json batch{{"directories", {first, nlohmann::json::object(), second}}};
    auto response = send("POST", "/uri?t=mkdir-immutable-many", batch.dump());
    ASSERT_EQ(response.status, 200u) << response.body;
    auto caps = nlohmann::json::parse(response.body)["caps"];
    ASSERT_EQ(caps.size(), 3u);
    EXPECT_EQ(caps[0], created("POST", "/uri?t=mkdir-immutable", first.dump()));
    EXPECT_EQ(caps[1], created("POST", "/uri?t=mkdir-immutable", "{}"));
    EXPECT_EQ(caps[2], created("POST", "/uri?t=mkdir-immutable", second.dump()));
    EXPECT_EQ(listing(caps[2].get<std::string>())[1]["children"]["content"][1]["metadata"]["mtime"], 2);

    // A third time value makes this a directory that no earlier request has made, so the 201 at
    // the end shows that the refused batches did not leave it behind.
    nlohmann::json fresh{{"content", {"filenode", {{"ro_uri", file}, {"metadata", {{"mtime", 3}}}}}}};
    // The first bad value is no object at all, the second has an unknown type of child. Both stand
    // at index 1, which the answer has to name.
    for (const auto& bad : {nlohmann::json("x"), nlohmann::json{{"a", {"symlink", nlohmann::json::object()}}}}) {
        auto refused = send("POST", "/uri?t=mkdir-immutable-many",
                            nlohmann::json{{"directories", {fresh, bad}}}.dump());
        EXPECT_EQ(refused.status, 400u);
        EXPECT_TRUE(refused.body.starts_with("Directory 1:")) << refused.body;
    }
    EXPECT_EQ(send("POST", "/uri?t=mkdir-immutable", fresh.dump()).status, 201u);
    EXPECT_EQ(send("POST", "/uri?t=mkdir-immutable-many", R"({"directories": 1})").status, 400u);
}

// One item of a read-many or list-many answer: its status, and its body or the node's reason.
struct ReadItem {
    unsigned status;
    // For status 200 these are the raw bytes that the single GET would return, otherwise the text
    // of the refusal.
    std::string body;
};

// Splits such an answer (the netstring of a JSON header, then the bodies of the items
// answered 200) into its items.
std::vector<ReadItem> read_items(const std::string& answer) {
    // The number before the first colon is the header's length in bytes. For an answer of
    // 14:{"results":[]}, the colon is at 2, the header starts at 3, the comma is at 2 + 1 + 14 =
    // 17 and the bodies would start at 18, which here is the end. The bodies may contain any byte,
    // so they are found by length and never by searching.
    auto colon = answer.find(':');
    auto length = std::stoul(answer.substr(0, colon));
    EXPECT_EQ(answer.at(colon + 1 + length), ',');
    auto header = nlohmann::json::parse(answer.substr(colon + 1, length));
    std::size_t at = colon + 2 + length;
    std::vector<ReadItem> items;
    for (const auto& result : header.at("results")) {
        auto status = result.at("status").get<unsigned>();
        // Only an item with status 200 has a size and takes up bytes after the header. A refused
        // one leaves the position where it is, so the next body follows directly.
        if (status == 200) {
            auto size = result.at("size").get<std::size_t>();
            items.push_back({status, answer.substr(at, size)});
            at += size;
        } else {
            items.push_back({status, result.at("reason").get<std::string>()});
        }
    }
    // The sizes must account for the whole answer, with nothing left over and nothing cut short.
    EXPECT_EQ(at, answer.size());
    return items;
}

TEST_F(GroveNodeTest, read_many_and_list_many_answer_each_item_as_its_single_get_would) {
    auto small = created("PUT", "/uri", std::string(1000, 'r'));
    // Every byte value, the framing's ":" and "," among them, in the largest object read with others.
    std::string bytes(65536, '\0');
    // 7 is odd, so the products modulo 256 take on each byte value once in every 256 bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    auto largest = created("PUT", "/uri", bytes);
    auto large = created("PUT", "/uri", std::string(65537, 'L'));
    // Well formed but never uploaded, so the node must answer that it lacks the object and not
    // that the capability is bad.
    auto missing = grid::make_chk_capability(std::string(16, 'm'), std::string(32, 'u'), 2, 3, 4096)
                       .danger_real_capability_string();
    auto mutable_dir = created("POST", "/uri?t=mkdir");
    nlohmann::json children{{"content", {"filenode", {{"ro_uri", small}, {"metadata", {{"mtime", 1}}}}}}};
    auto dir = created("POST", "/uri?t=mkdir-immutable", children.dump());
    auto lit_dir = created("POST", "/uri?t=mkdir-immutable", "{}");
    auto missing_dir = grid::make_chk_capability(std::string(16, 'd'), std::string(32, 'u'), 2, 3, 300,
                                                 grid::Directory::yes)
                           .danger_real_capability_string();
    struct Case {
        std::string cap;
        unsigned read, listed;  // the item's status in read-many and in list-many
    };
    // Each kind of capability is answered by one of the two operations at most: files by
    // read-many, immutable directories by list-many. Wrong kinds get 400 even if the node lacks
    // the object. The first capability comes again at the end, and a repeat is answered like any
    // other item.
    const std::vector<Case> cases{
        {small, 200, 400},         {largest, 200, 400},       {large, 413, 400},
        {"URI:LIT:nbswy3dp", 200, 400}, {missing, 404, 400},  {"URI:nonsense", 400, 400},
        {mutable_dir, 400, 400},   {dir, 400, 200},           {lit_dir, 400, 200},
        {missing_dir, 400, 404},   {small, 200, 400},
    };
    nlohmann::json caps = nlohmann::json::array();
    for (const auto& c : cases) caps.push_back(c.cap);
    for (const bool files : {true, false}) {
        auto response = send("POST", files ? "/uri?t=read-many" : "/uri?t=list-many", nlohmann::json{{"caps", caps}}.dump());
        ASSERT_EQ(response.status, 200u) << response.body;
        auto items = read_items(response.body);
        ASSERT_EQ(items.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto expected = files ? cases[i].read : cases[i].listed;
            EXPECT_EQ(items[i].status, expected) << files << " " << i << " " << items[i].body;
            auto single = send("GET", files ? "/uri?uri=" + net::percent_encode(cases[i].cap)
                                            : path_of(cases[i].cap) + "?t=json");
            // The single GET reads what is too large to go with others, and lists files and
            // mutable directories, which a batch of listings refuses.
            if (expected == 413 || (!files && expected == 400)) continue;
            // A refusal is compared too: status and text of the item must be those of the single
            // request, not only the data of items that were found.
            EXPECT_EQ(single.status, expected) << files << " " << i;
            EXPECT_EQ(items[i].body, single.body) << files << " " << i;
        }
    }
}

TEST_F(GroveNodeTest, read_many_refuses_a_malformed_body_or_too_many_caps_as_a_whole) {
    auto file = created("PUT", "/uri", std::string(100, 'f'));
    nlohmann::json too_many = nlohmann::json::array();
    for (int i = 0; i < 257; ++i) too_many.push_back(file);
    for (const char* target : {"/uri?t=read-many", "/uri?t=list-many"}) {
        // Text that is no JSON, a list of the wrong type, a missing list, one entry that is no
        // string, and one capability too many. Unlike a malformed capability, which fails only its
        // own item, these fail the request.
        for (const std::string& body : {std::string("not json"), std::string(R"({"caps": "x"})"),
                                       std::string(R"({"objects": []})"), R"({"caps": [")" + file + R"(", 7]})",
                                       nlohmann::json{{"caps", too_many}}.dump()}) {
            EXPECT_EQ(send("POST", target, body).status, 400u) << target << " " << body.substr(0, 60);
        }
        // Taking one away leaves 256, the largest number allowed. It is put back at the end of the
        // round so that the second target starts with 257 again.
        too_many.erase(too_many.begin());
        auto most = send("POST", target, nlohmann::json{{"caps", too_many}}.dump());
        ASSERT_EQ(most.status, 200u) << target;
        EXPECT_EQ(read_items(most.body).size(), 256u);
        too_many.push_back(file);
    }
}

TEST(GroveNodeProcess, without_extensions_the_node_answers_only_the_plain_requests) {
    // The last option switches the extensions off; the one before it, for the test controls, is
    // off as well.
    GroveProcess node(GroveProcess::Options{1, 1, false, false});
    asio::io_context io;
    net::HttpClient client(io.get_executor(), node.endpoint());
    auto send = [&](std::string method, std::string target, std::string body = {}, net::Headers headers = {}) {
        return run(io, client.request({std::move(method), std::move(target), std::move(headers), std::move(body)}));
    };
    EXPECT_EQ(nlohmann::json::parse(send("GET", "/?t=json").body)["extensions"], nlohmann::json::array());
    auto dir = send("POST", "/uri?t=mkdir").body;
    // The tag is what a new directory has on a node with generations, so such a node would answer
    // 304. Here the header is ignored and the listing comes in full, without a tag.
    auto listed = send("GET", "/uri/" + net::percent_encode(dir) + "?t=json", {}, {{"If-None-Match", "\"g0\""}});
    EXPECT_EQ(listed.status, 200u);
    EXPECT_FALSE(etag_of(listed));
    // The empty lists are well formed, and a node with the extension answers an empty upload-many
    // batch with 200. The 400 therefore comes from the operation being unknown here.
    EXPECT_EQ(send("POST", "/uri/" + net::percent_encode(dir) + "?t=link-many", R"({"entries": []})").status, 400u);
    EXPECT_EQ(send("POST", "/uri?t=upload-many", R"({"objects": []})").status, 400u);
    EXPECT_EQ(send("POST", "/uri?t=mkdir-immutable-many", R"({"directories": []})").status, 400u);
    EXPECT_EQ(send("POST", "/uri?t=read-many", R"({"caps": []})").status, 400u);
    EXPECT_EQ(send("POST", "/uri?t=list-many", R"({"caps": []})").status, 400u);
    // A long poll is a plain listing there.
    EXPECT_EQ(send("GET", "/uri/" + net::percent_encode(dir) + "?t=json&wait=30", {}, {{"If-None-Match", "\"g0\""}})
                  .status,
              200u);
}

TEST(GroveNodeProcess, data_survives_a_crash_and_test_controls_need_the_flag) {
    GroveProcess node(GroveProcess::Options{1, 1, false});
    asio::io_context io;
    std::string file, dir;
    {
        // The client goes away with this block, before the node is killed, so that no later
        // request uses a connection to the dead process.
        net::HttpClient client(io.get_executor(), node.endpoint());
        file = run(io, client.request({"PUT", "/uri", {}, std::string(5000, 'd')})).body;
        dir = run(io, client.request({"POST", "/uri?t=mkdir", {}, std::string()})).body;
        auto link = run(io, client.request({"PUT", "/uri/" + net::percent_encode(dir) + "/f?t=uri", {}, file}));
        EXPECT_EQ(link.status, 201u);
        // Without the flag the path does not exist for the node, hence 404 and not a refusal of
        // the right to use it.
        EXPECT_EQ(run(io, client.request({"POST", "/test-controls/reset", {}, std::string()})).status, 404u);
    }
    // The process is killed without the orderly stop used at the end of the test, so only what was
    // durable when the requests were answered can be found again.
    node.kill();
    node.start();
    net::HttpClient client(io.get_executor(), node.endpoint());
    auto listed = nlohmann::json::parse(
        run(io, client.request({"GET", "/uri/" + net::percent_encode(dir) + "?t=json", {}, {}})).body);
    // Both the link in the mutable directory and the content of the file have to come back, as
    // they are written by separate requests.
    EXPECT_EQ(listed[1]["children"]["f"][1]["ro_uri"], file);
    EXPECT_EQ(run(io, client.request({"GET", "/uri?uri=" + net::percent_encode(file), {}, {}})).body,
              std::string(5000, 'd'));
    // Closing standard input shuts the node down cleanly.
    EXPECT_EQ(node.stop(), 0);
}

TEST(GroveNodeProcess, upload_limit_comes_from_grove_cfg) {
    // The second argument is text for the node's configuration; it sets the limit to 1000 bytes.
    GroveProcess node(GroveProcess::Options{1, 1, false}, "[node]\nweb.upload_limit = 1000\n");
    asio::io_context io;
    net::HttpClient client(io.get_executor(), node.endpoint());
    auto upload = [&](std::size_t size) {
        return run(io, client.request({"PUT", "/uri", {}, std::string(size, 'u')}));
    };
    // The limit is inclusive: 1001 bytes are refused and exactly 1000 are stored.
    EXPECT_EQ(upload(1001).status, 413u);
    auto accepted = upload(1000);
    ASSERT_EQ(accepted.status, 201u) << accepted.body;
    // Only uploads have the setting's limit: other bodies keep their own.
    auto children = nlohmann::json::object();
    // Twenty children, each with a full capability, make the request longer than the upload limit.
    // The check below makes sure of that, since a shorter body would prove nothing.
    for (int i = 0; i < 20; ++i) {
        children[fmt::format("f{}", i)] = {"filenode", {{"ro_uri", accepted.body}}};
    }
    ASSERT_GT(children.dump().size(), 1000u);
    auto made = run(io, client.request({"POST", "/uri?t=mkdir-immutable", {}, children.dump()}));
    EXPECT_EQ(made.status, 201u) << made.body;
}

}  // namespace
}  // namespace cedar::grove
