// The daemon's HTTP API as its callers meet it: `cedar-folder run` as a real process beside a
// real cedar-grove node, driven with raw HTTP requests (to see statuses, headers and exact
// bodies) and through the command line.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/endpoints.h"
#include "daemon/child_process.h"
#include "grid/base32.h"
#include "net/http_client.h"
#include "process.h"
#include "support/loop.h"
#include "support/node_suite.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// An absent header and an empty one both come back as "", so a test that expects "" is saying that
// no type was given.
std::string content_type(const net::FullResponse& response) {
    return net::find_header(response.headers, "Content-Type").value_or("");
}

// The constructor sets up a configuration but starts no daemon. A test calls start_daemon() first,
// because send() needs the client that is made there, and the command line helper works on the
// same configuration directory as that daemon.
class Api : public cedar::testing::NodeSuite<> {
protected:
    Api() {
        // The node is reset before anything else, so faults set through its control interface do
        // not reach into this test, even if the test that set them returned early from a failed
        // ASSERT.
        node_->control(io_, "reset");
        // Port 0 lets the system choose a free port, so the address is not known yet;
        // start_daemon() reads it from a file once the daemon runs.
        auto init = cedar({"init", "-l", "tcp:0", "-n", node_->node_dir().string()});
        EXPECT_EQ(init.status, 0) << init.out << init.err;
        // The text goes into the Authorization header as it was read, without trimming, so the
        // file must hold the token and nothing else.
        token_ = read_file_text(temp_ / "config" / "api_token");
    }

    // This body runs before the members are destroyed, so the daemon ends while its configuration
    // directory still exists. The check for null covers a test that started no daemon; otherwise
    // the daemon has to end with 0.
    ~Api() override {
        if (daemon_) {
            EXPECT_EQ(daemon_->end(), 0);
        }
    }

    ProcessResult cedar(std::vector<std::string> rest) {
        // The option goes in front of the subcommand, since it belongs to the program as a whole:
        // {"list"} becomes --config <dir> list.
        rest.insert(rest.begin(), {"--config", (temp_ / "config").string()});
        return run_process(cedar_folder_program(), rest);
    }

    // Starts `cedar-folder run` and waits until it has polled the node once.
    void start_daemon() {
        std::vector<std::string> args = {cedar_folder_program().string(), "--config", (temp_ / "config").string(),
                                         "run"};
        daemon_ = std::make_unique<ChildProcess>(args);
        std::string seen;
        // An empty line ends the loop and leads to the failure below, which shows all output read
        // up to then.
        for (auto line = daemon_->read_line(); !line.empty(); line = daemon_->read_line()) {
            seen += line + "\n";
            if (line.find(" storage-servers") != std::string::npos) {
                auto text = read_file_text(temp_ / "config" / "api_client_endpoint");
                // One character, the line's terminator, is cut from the end before parsing. The
                // file is read only after the daemon has reported on its storage servers, when its
                // port has been chosen.
                auto endpoint = config::parse_client_endpoint(text.substr(0, text.size() - 1));
                http_ = std::make_unique<net::HttpClient>(io_.get_executor(),
                                                          net::Endpoint::tcp(endpoint.host, endpoint.port));
                return;
            }
        }
        // FAIL() returns from the enclosing function without a value, so this helper has to be
        // void and hands over its client through http_.
        FAIL() << "the daemon did not start:\n" << seen;
    }

    // Leaving out the headers sends the right token, while an empty list sends no Authorization at
    // all. The optional keeps these two apart, and the tests of refused requests depend on that.
    net::FullResponse send(std::string method, std::string target, std::string body = {},
                           std::optional<net::Headers> headers = std::nullopt) {
        net::ClientRequest request;
        request.method = std::move(method);
        request.target = std::move(target);
        request.headers = headers ? *headers : net::Headers{{"Authorization", "Bearer " + token_}};
        // An empty string leaves the request without a body, so a test cannot send a body of
        // length zero through this helper.
        if (!body.empty()) {
            request.body = std::move(body);
        }
        // The call blocks, driving the loop until the answer has arrived, so requests made through
        // this helper go out one after another.
        return run(io_, http_->request(std::move(request)));
    }

    // The answer's JSON, after checking its status.
    Json expect_json(const net::FullResponse& response, unsigned status) {
        // A wrong status is recorded but does not stop the test, because ASSERT cannot be used in
        // a function that returns a value. A body that is not JSON throws from the parse and ends
        // the test there.
        EXPECT_EQ(response.status, status) << response.body;
        return Json::parse(response.body);
    }

    // The default nullptr becomes JSON null, which leaves the folder without periodic scans, so
    // files are picked up when a test asks for it. Passing 0 gives the invalid interval that the
    // input test needs.
    std::string add_folder_body(const std::string& name, const fs::path& local, Json scan_interval = nullptr) {
        return Json{{"name", name}, {"author_name", "alice"}, {"local_path", local.string()},
                    {"poll_interval", 60}, {"scan_interval", std::move(scan_interval)}}
            .dump();
    }

    // A folder "name" whose local directory is temp/name.
    fs::path add_folder(const std::string& name) {
        auto local = temp_ / name;
        // The directory has to exist before the request, as the API refuses a local path that does
        // not.
        fs::create_directories(local);
        auto added = send("POST", "/v1/cedar-folder", add_folder_body(name, local));
        EXPECT_EQ(added.status, 200u) << added.body;
        return local;
    }

    // Waits (as a failure guard only) until `done` holds for the answer to GET `target`.
    Json wait_for(const std::string& target, const std::function<bool(const Json&)>& done) {
        // 600 attempts with pauses of 100 ms give up after a minute at the earliest. The status is
        // not looked at, so the route must answer with JSON on each attempt, whether or not `done`
        // holds yet.
        for (int attempt = 0; attempt < 600; ++attempt) {
            auto answer = Json::parse(send("GET", target).body);
            if (done(answer)) {
                return answer;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "gave up waiting on " << target;
        // After giving up the caller gets JSON null rather than the last answer, so checks that
        // follow are likely to fail as well; the first failure is the one to read.
        return nullptr;
    }

    // Members are destroyed in reverse order: the client goes before the loop whose executor it
    // uses, and the daemon object before the directory it works in.
    asio::io_context io_;
    TempDir temp_;
    std::string token_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<net::HttpClient> http_;
};

TEST_F(Api, only_one_exact_bearer_token_is_let_in_at_every_level_of_both_trees) {
    start_daemon();
    std::string other_token = token_;
    // The last character is swapped for a different one, so the wrong token has the right length
    // and differs in a single place: a token ending in A now ends in B, and one with another
    // ending now ends in A.
    other_token.back() = other_token.back() == 'A' ? 'B' : 'A';
    struct Case {
        std::string name;
        net::Headers headers;
        bool authorized;
    };
    // The non-ASCII case drops two characters and adds the two bytes of one UTF-8 character, so
    // its length in bytes equals the real token's and a comparison of lengths alone would not
    // refuse it. The shorter token lacks its first character, the longer one has an extra at the
    // end.
    const std::vector<Case> cases = {
        {"no header", {}, false},
        {"two headers, one correct",
         {{"Authorization", "Bearer " + token_}, {"Authorization", "Bearer " + other_token}},
         false},
        {"scheme in lower case", {{"Authorization", "bearer " + token_}}, false},
        {"wrong token", {{"Authorization", "Bearer " + other_token}}, false},
        {"longer token", {{"Authorization", "Bearer " + token_ + "x"}}, false},
        {"shorter token", {{"Authorization", "Bearer " + token_.substr(1)}}, false},
        {"token alone", {{"Authorization", token_}}, false},
        {"non-ASCII of the same length", {{"Authorization", "Bearer " + token_.substr(2) + "\xc3\xa9"}}, false},
        {"correct", {{"Authorization", "Bearer " + token_}}, true},
    };
    // The roots of both trees and a path that no route serves are included, so the token has to be
    // checked before routing: without it, a caller gets 401 and cannot learn which paths exist.
    const std::vector<std::pair<std::string, std::string>> targets = {
        {"GET", "/v1/cedar-folder"}, {"GET", "/v1"}, {"PUT", "/v1/nothing/here"},
        {"GET", "/experimental/about"}, {"GET", "/experimental"}};
    for (const auto& c : cases) {
        for (const auto& [method, target] : targets) {
            auto response = send(method, target, {}, c.headers);
            if (c.authorized) {
                // Some of these targets do not exist, so with the right token the answer may be
                // another error; what matters is that it is not 401.
                EXPECT_NE(response.status, 401u) << c.name << " " << target;
            } else {
                EXPECT_EQ(response.status, 401u) << c.name << " " << target;
                // The refusal is bare, with no JSON reason and no type, unlike the other errors of
                // the API.
                EXPECT_EQ(response.body, "") << c.name << " " << target;
                EXPECT_EQ(content_type(response), "") << c.name << " " << target;
            }
        }
    }
}

TEST_F(Api, unknown_routes_and_methods_answer_json_with_the_allowed_methods) {
    start_daemon();
    auto missing = send("GET", "/v1/nothing");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(content_type(missing), "application/json");
    EXPECT_TRUE(Json::parse(missing.body)["reason"].is_string()) << missing.body;

    auto wrong_method = send("PUT", "/v1/snapshot");
    EXPECT_EQ(wrong_method.status, 405u);
    EXPECT_EQ(content_type(wrong_method), "application/json");
    EXPECT_TRUE(Json::parse(wrong_method.body)["reason"].is_string()) << wrong_method.body;
    // This path has a single method, while the collection of folders below has two, which shows
    // that the header is built from the routes registered for the path asked for.
    EXPECT_EQ(net::find_header(wrong_method.headers, "Allow"), "GET");
    // The type that comes with a routing error must be replaced by the JSON one, not sent beside
    // it.
    EXPECT_EQ(net::count_headers(wrong_method.headers, "Content-Type"), 1u);

    auto folder_methods = send("PATCH", "/v1/cedar-folder");
    EXPECT_EQ(net::find_header(folder_methods.headers, "Allow"), "GET, POST");

    // Outside the API's trees: no token needed to be told there is nothing.
    auto outside = send("GET", "/elsewhere", {}, net::Headers{});
    EXPECT_EQ(outside.status, 404u);

    auto about = send("GET", "/experimental/about");
    EXPECT_EQ(about.status, 200u);
    EXPECT_EQ(about.body, "All API methods in this tree may change with any version");
    // The text is sent without a Content-Type, as are the successful JSON answers checked
    // elsewhere in these tests.
    EXPECT_EQ(content_type(about), "");
}

TEST_F(Api, features_switch_on_and_off_and_refuse_the_wrong_state) {
    start_daemon();
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    // The order of the cases matters, because each starts from the state the one before it left:
    // the first enable succeeds, the second finds the feature on, and the same goes for the two
    // disables. The unknown feature is refused in both directions.
    const std::vector<Case> cases = {
        {"/v1/config/enable-feature/invites", 200, "{}"},
        {"/v1/config/enable-feature/invites", 400, R"({"reason": "Feature 'invites' already enabled"})"},
        {"/v1/config/disable-feature/invites", 200, "{}"},
        {"/v1/config/disable-feature/invites", 400, R"({"reason": "Feature 'invites' not enabled"})"},
        {"/v1/config/enable-feature/teleport", 400, R"({"reason": "Unknown feature 'teleport'"})"},
        {"/v1/config/disable-feature/teleport", 400, R"({"reason": "Unknown feature 'teleport'"})"},
    };
    for (const auto& c : cases) {
        // The body is not JSON on purpose: these routes take all they need from the path.
        auto response = send("POST", c.target, "ignored");
        EXPECT_EQ(response.status, c.status) << c.target;
        EXPECT_EQ(response.body, c.body) << c.target;
        // Success carries no type although its body is "{}"; errors are marked as JSON.
        EXPECT_EQ(content_type(response), c.status == 200 ? "" : "application/json") << c.target;
    }
}

TEST_F(Api, a_folder_is_added_listed_and_left) {
    start_daemon();
    EXPECT_EQ(send("GET", "/v1/cedar-folder").body, "{}");

    // The folders are added as b, then a, so the order "a", "b" in the listing below cannot be
    // mere order of creation.
    auto local = add_folder("b");
    add_folder("a");
    // The second "a" names b's directory. The refusal is still about the name, with 409 for a
    // conflict and not 400 for bad input.
    auto again = send("POST", "/v1/cedar-folder", add_folder_body("a", local));
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.body, R"({"reason": "Already have a cedar-folder named 'a'"})");

    auto listed = expect_json(send("GET", "/v1/cedar-folder"), 200);
    std::vector<std::string> names;
    // Json is the ordered variant, which keeps members as they stand in the text, so these lists
    // check the order that was sent.
    for (const auto& item : listed.items()) {
        names.push_back(item.key());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    const auto& b = listed["b"];
    std::vector<std::string> members;
    for (const auto& item : b.items()) {
        members.push_back(item.key());
    }
    EXPECT_EQ(members, (std::vector<std::string>{"name", "author", "stash_path", "cedar_path", "poll_interval",
                                                 "scan_interval", "is_admin"}));
    EXPECT_EQ(b["name"], "b");
    EXPECT_EQ(b["cedar_path"], local.string());
    EXPECT_EQ(b["poll_interval"], 60);
    EXPECT_TRUE(b["scan_interval"].is_null());
    EXPECT_EQ(b["is_admin"], true);
    // Comparing dumps checks the order of the members and that there are no others, such as a
    // signing key. The verify key is copied from the answer itself, so its value is checked
    // separately below.
    EXPECT_EQ(b["author"].dump(), Json({{"name", "alice"}, {"verify_key", b["author"]["verify_key"]}}).dump());
    auto verify_key = b["author"]["verify_key"].get<std::string>();
    // 32 bytes are 256 bits, which take 52 base32 characters at 5 bits each; padding to a multiple
    // of 8 makes 56.
    EXPECT_EQ(verify_key.size(), 56u);
    EXPECT_EQ(grid::base32_decode_padded_upper(verify_key).value_or("").size(), 32u) << verify_key;

    // The flag adds the signing key and the directory capabilities to the same listing; the verify
    // key must stay what it was without it.
    auto secret = expect_json(send("GET", "/v1/cedar-folder?include_secret_information=1"), 200)["b"];
    EXPECT_EQ(secret["author"]["verify_key"], verify_key);
    EXPECT_EQ(grid::base32_decode_padded_upper(secret["author"]["signing_key"].get<std::string>()).value_or("").size(),
              32u);
    EXPECT_TRUE(secret["collective_dircap"].get<std::string>().starts_with("URI:DIR2:"));
    EXPECT_TRUE(secret["upload_dircap"].get<std::string>().starts_with("URI:DIR2:"));
    // The flag's value counts, not its presence: 0 gives the plain listing.
    EXPECT_FALSE(expect_json(send("GET", "/v1/cedar-folder?include_secret_information=0"), 200)["b"].contains(
        "upload_dircap"));

    // With no body at all the request fails as bad JSON, before the question of the write
    // capability comes up.
    auto empty = send("DELETE", "/v1/cedar-folder/b");
    EXPECT_EQ(empty.status, 400u);
    EXPECT_TRUE(Json::parse(empty.body)["reason"].get<std::string>().starts_with("Could not load JSON: "))
        << empty.body;
    // An empty object is valid but does not give the consent that is needed, so the folder stays
    // and the next request can still find it.
    auto refused = send("DELETE", "/v1/cedar-folder/b", "{}");
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.body, R"({"reason": "cedar folder 'b' holds a write capability, not deleting."})");
    // The unknown member "other" does no harm; the consent is what lets the folder go.
    auto left = send("DELETE", "/v1/cedar-folder/b", R"({"really-delete-write-capability": true, "other": 1})");
    EXPECT_EQ(left.status, 200u);
    EXPECT_EQ(left.body, "{}");
    EXPECT_EQ(expect_json(send("GET", "/v1/cedar-folder"), 200).size(), 1u);
}

TEST_F(Api, bad_folder_input_is_refused_with_a_reason) {
    start_daemon();
    // This directory exists, so the cases that use it are refused for the fault they are named
    // after and not for a missing path.
    auto local = temp_ / "local";
    fs::create_directories(local);
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        std::string body;
        unsigned status;
        std::string reason_start;
    };
    // Reasons are compared by their start, since some go on with the parser's own words. The
    // folder x in the leave case was never added, yet the answer is 400 and not 404: the body's
    // shape is checked before the folder is looked up.
    const std::vector<Case> cases = {
        {"zero scan interval", "POST", "/v1/cedar-folder", add_folder_body("z", local, 0), 400,
         "scan_interval must be positive integer or null"},
        {"not JSON", "POST", "/v1/cedar-folder", "{name", 400, "Could not load JSON: "},
        {"missing key", "POST", "/v1/cedar-folder", R"({"name": "m", "author_name": "alice"})", 400,
         "Missing key: local_path"},
        {"interval as text", "POST", "/v1/cedar-folder",
         Json{{"name", "t"}, {"author_name", "a"}, {"local_path", local.string()}, {"poll_interval", "60"},
              {"scan_interval", nullptr}}
             .dump(),
         400, "'poll_interval' must be an integer"},
        {"no such directory", "POST", "/v1/cedar-folder", add_folder_body("d", temp_ / "absent"), 400,
         "'" + (temp_ / "absent").string() + "' does not exist"},
        {"bad name", "POST", "/v1/cedar-folder", add_folder_body("a/b", local), 400,
         "Cedar folder names cannot contain"},
        {"leave body not an object", "DELETE", "/v1/cedar-folder/x", "[]", 400, "Body must be a JSON object"},
        {"secret flag not an integer", "GET", "/v1/cedar-folder?include_secret_information=yes", "", 400,
         "include_secret_information must be an integer"},
    };
    for (const auto& c : cases) {
        auto response = send(c.method, c.target, c.body);
        EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
        EXPECT_EQ(content_type(response), "application/json") << c.name;
        auto reason = Json::parse(response.body)["reason"].get<std::string>();
        EXPECT_TRUE(reason.starts_with(c.reason_start)) << c.name << ": " << reason;
    }
    // The parser's own description ends with the text it read last: a capability in a broken
    // body must not come back in the answer.
    auto broken = send("POST", "/v1/cedar-folder", R"({"name": "URI:DIR2-RO:aaaa)");
    EXPECT_EQ(broken.status, 400u);
    EXPECT_EQ(broken.body.find("URI:"), std::string::npos) << broken.body;
    // None of the refused requests may have left a folder behind.
    EXPECT_EQ(send("GET", "/v1/cedar-folder").body, "{}");
}

TEST_F(Api, every_folder_route_answers_404_for_a_folder_that_is_not_configured) {
    start_daemon();
    // The name is sent as no%20such and comes back as 'no such', so the path is decoded before the
    // lookup. The snapshot route gets a path parameter, as leaving it out is an error of its own.
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"DELETE", "/v1/cedar-folder/no%20such"},
        {"GET", "/v1/cedar-folder/no%20such/participants"},
        {"POST", "/v1/cedar-folder/no%20such/participants"},
        {"PUT", "/v1/cedar-folder/no%20such/scan-local"},
        {"PUT", "/v1/cedar-folder/no%20such/poll-remote"},
        {"POST", "/v1/cedar-folder/no%20such/snapshot?path=a"},
        {"GET", "/v1/cedar-folder/no%20such/recent-changes"},
        {"GET", "/v1/cedar-folder/no%20such/file-status"},
        {"GET", "/v1/cedar-folder/no%20such/conflicts"},
        {"GET", "/v1/cedar-folder/no%20such/grove-objects"},
    };
    for (const auto& [method, target] : routes) {
        // Leaving a folder needs a JSON body and would answer 400 without one. The POST to
        // participants goes without a body and must still get 404, so there the folder is looked
        // up first.
        std::string body = method == "DELETE" ? "{}" : "";
        auto response = send(method, target, body);
        EXPECT_EQ(response.status, 404u) << method << " " << target;
        EXPECT_EQ(response.body, R"({"reason": "No such cedar-folder 'no such'"})") << method << " " << target;
    }
}

TEST_F(Api, participants_are_listed_and_added_with_a_read_only_directory) {
    start_daemon();
    add_folder("a");
    add_folder("b");
    auto own = expect_json(send("GET", "/v1/cedar-folder/a/participants"), 200);
    // A new folder has one participant, its author, whose directory is given out as a read-only
    // capability.
    ASSERT_EQ(own.size(), 1u) << own.dump();
    EXPECT_TRUE(own["alice"]["personal_dmd"].get<std::string>().starts_with("URI:DIR2-RO:")) << own.dump();
    // Folder b serves as a source of real capabilities: its author's read-only directory stands
    // for bob's, and the writeable one from the secret listing is the kind that must be refused.
    auto readonly = expect_json(send("GET", "/v1/cedar-folder/b/participants"), 200)["alice"]["personal_dmd"]
                        .get<std::string>();
    auto writeable = expect_json(send("GET", "/v1/cedar-folder?include_secret_information=1"), 200)["b"]
                                                                                                    ["upload_dircap"]
                                                                                                        .get<std::string>();

    struct Case {
        std::string name;
        Json body;
        std::string reason;
    };
    // Both levels of the input take exactly the expected keys, so an extra one is refused like a
    // missing one. The write capability and the nonsense text get the same reason.
    const std::vector<Case> cases = {
        {"extra key", {{"author", {{"name", "bob"}}}, {"personal_dmd", readonly}, {"note", 1}},
         "Require input: author, personal_dmd"},
        {"missing key", {{"author", {{"name", "bob"}}}}, "Require input: author, personal_dmd"},
        {"not an object", Json::array(), "Require input: author, personal_dmd"},
        {"author without name", {{"author", {{"nick", "bob"}}}, {"personal_dmd", readonly}},
         "'author' requires: name"},
        {"author with more", {{"author", {{"name", "bob"}, {"key", "k"}}}, {"personal_dmd", readonly}},
         "'author' requires: name"},
        {"write capability", {{"author", {{"name", "bob"}}}, {"personal_dmd", writeable}},
         "personal_dmd must be a read-only directory capability."},
        {"not a capability", {{"author", {{"name", "bob"}}}, {"personal_dmd", "URI:nonsense"}},
         "personal_dmd must be a read-only directory capability."},
    };
    for (const auto& c : cases) {
        auto response = send("POST", "/v1/cedar-folder/a/participants", c.body.dump());
        EXPECT_EQ(response.status, 400u) << c.name;
        EXPECT_EQ(Json::parse(response.body)["reason"], c.reason) << c.name << ": " << response.body;
        // A refused capability must not be repeated in the answer, least of all one that grants
        // writing.
        EXPECT_EQ(response.body.find("URI:"), std::string::npos) << c.name;
    }

    Json bob = {{"author", {{"name", "bob"}}}, {"personal_dmd", readonly}};
    auto added = send("POST", "/v1/cedar-folder/a/participants", bob.dump());
    EXPECT_EQ(added.status, 201u) << added.body;
    EXPECT_EQ(added.body, "{}");
    auto listed = expect_json(send("GET", "/v1/cedar-folder/a/participants"), 200);
    EXPECT_EQ(listed["bob"]["personal_dmd"], readonly) << listed.dump();

    // Adding the same participant again is a 400, not the 409 that a second folder of the same
    // name gets, and this answer too must keep the capability out.
    auto twice = send("POST", "/v1/cedar-folder/a/participants", bob.dump());
    EXPECT_EQ(twice.status, 400u) << twice.body;
    EXPECT_EQ(twice.body.find("URI:"), std::string::npos) << twice.body;
}

TEST_F(Api, snapshots_scans_and_reports_follow_the_files) {
    start_daemon();
    auto local = add_folder("f");
    write_file_text(local / "one.txt", "first");
    auto added = send("POST", "/v1/cedar-folder/f/snapshot?path=one.txt");
    EXPECT_EQ(added.status, 201u) << added.body;
    EXPECT_EQ(added.body, "{}");
    // %2F is decoded to a slash, so the path asked for is ../escape, outside the folder. That gets
    // 406, while a request with no path at all gets 400.
    auto outside = send("POST", "/v1/cedar-folder/f/snapshot?path=..%2Fescape");
    EXPECT_EQ(outside.status, 406u) << outside.body;
    auto no_path = send("POST", "/v1/cedar-folder/f/snapshot");
    EXPECT_EQ(no_path.status, 400u) << no_path.body;

    // With one.txt this makes 32 files, two more than the 30 that recent-changes returns when no
    // number is given.
    for (int i = 0; i < 31; ++i) {
        write_file_text(local / fmt::format("many-{:02}.txt", i), "x");
    }
    auto scanned = send("PUT", "/v1/cedar-folder/f/scan-local");
    EXPECT_EQ(scanned.status, 200u) << scanned.body;
    EXPECT_EQ(scanned.body, "{}");
    auto polled = send("PUT", "/v1/cedar-folder/f/poll-remote");
    EXPECT_EQ(polled.status, 200u) << polled.body;

    auto recent = send("GET", "/v1/cedar-folder/f/recent-changes");
    EXPECT_EQ(content_type(recent), "");
    EXPECT_EQ(Json::parse(recent.body).size(), 30u);
    auto three = expect_json(send("GET", "/v1/cedar-folder/f/recent-changes?number=3"), 200);
    ASSERT_EQ(three.size(), 3u);
    std::vector<std::string> members;
    for (const auto& item : three[0].items()) {
        members.push_back(item.key());
    }
    EXPECT_EQ(members, (std::vector<std::string>{"relpath", "modified", "last-updated", "conflicted"}));
    // Newest come first. The comparison allows equal times, because files handled in quick
    // succession can share a timestamp.
    EXPECT_GE(three[0]["last-updated"].get<std::int64_t>(), three[2]["last-updated"].get<std::int64_t>());
    EXPECT_EQ(three[0]["conflicted"], false);
    EXPECT_EQ(send("GET", "/v1/cedar-folder/f/recent-changes?number=many").status, 400u);

    // Once every file is on the grid its three objects are reported, and none is left local.
    auto status = wait_for("/v1/cedar-folder/f/file-status", [](const Json& rows) {
        // Both halves are needed: the row count shows that each file is known, and a duration that
        // is not null shows that its upload has finished.
        return rows.size() == 32 && std::all_of(rows.begin(), rows.end(), [](const Json& row) {
                   return !row["last-upload-duration"].is_null();
               });
    });
    auto one = std::find_if(status.begin(), status.end(), [](const Json& row) { return row["relpath"] == "one.txt"; });
    ASSERT_NE(one, status.end());
    // The list still holds the names from the earlier check and has to be emptied first.
    members.clear();
    for (const auto& item : one->items()) {
        members.push_back(item.key());
    }
    EXPECT_EQ(members, (std::vector<std::string>{"relpath", "mtime", "last-updated", "last-upload-duration", "size"}));
    // The content "first" is five bytes long.
    EXPECT_EQ((*one)["size"], 5);
    EXPECT_TRUE((*one)["mtime"].is_number_integer());
    EXPECT_TRUE((*one)["last-upload-duration"].is_number_float());

    auto objects = expect_json(send("GET", "/v1/cedar-folder/f/grove-objects"), 200);
    // 32 files with three objects each make 96.
    EXPECT_EQ(objects.size(), 32u * 3);
    EXPECT_EQ(send("GET", "/v1/cedar-folder/f/conflicts").body, "{}");
    // The folder is still listed, with an empty object, when nothing waits for upload.
    EXPECT_EQ(send("GET", "/v1/snapshot").body, R"({"f": {}})");
}

TEST_F(Api, local_snapshots_waiting_for_upload_are_listed_with_their_ancestors) {
    start_daemon();
    auto local = add_folder("f");
    // From now on every write fails (an upload alone is a PUT, batched ones are POSTs), so the
    // snapshots stay local.
    for (const auto* method : {"PUT", "POST"}) {
        // The faults are set after add_folder(), so the folder itself is created on a working
        // node. The count is far above the number of writes this test can cause, so the failures
        // do not run out, and the doubled braces are fmt's way of writing literal ones.
        node_->control(io_, "faults",
                       fmt::format(R"({{"method": "{}", "path_prefix": "/uri", "count": 1000000, "status": 500}})", method));
    }
    write_file_text(local / "note.txt", "one");
    EXPECT_EQ(send("POST", "/v1/cedar-folder/f/snapshot?path=note.txt").status, 201u);
    // Large enough to be stashed; the first, small one is kept in the folder database.
    const std::string longer(100 * 1024, 'L');
    write_file_text(local / "note.txt", longer);
    EXPECT_EQ(send("POST", "/v1/cedar-folder/f/snapshot?path=note.txt").status, 201u);

    auto snapshots = expect_json(send("GET", "/v1/snapshot"), 200);
    const auto& chain = snapshots["f"]["note.txt"];
    // The second snapshot does not replace the first: with uploads failing, both wait under the
    // same file name.
    ASSERT_EQ(chain.size(), 2u) << snapshots.dump();
    std::vector<std::string> members;
    for (const auto& item : chain[0].items()) {
        members.push_back(item.key());
    }
    EXPECT_EQ(members, (std::vector<std::string>{"type", "parents", "content-path", "identifier", "author"}));
    EXPECT_EQ(chain[0]["type"], "local");
    // The list of parents is empty even though an older snapshot exists; that ancestor appears as
    // the next entry of the chain instead.
    EXPECT_EQ(chain[0]["parents"], Json::array());
    // The newest snapshot comes first: entry 0 holds the 100 KiB text in a stash file, while entry
    // 1, the small one, has no file and so a null path.
    EXPECT_EQ(read_file_text(chain[0]["content-path"].get<std::string>()), longer);
    EXPECT_EQ(chain[1]["content-path"], nullptr);
    EXPECT_NE(chain[0]["identifier"], chain[1]["identifier"]);
    EXPECT_EQ(chain[0]["author"]["name"], "alice");
    // The faults are lifted before the fixture ends the daemon, so it does not have to shut down
    // against a failing node.
    node_->control(io_, "reset");
}

// Commands run as processes of their own and find the daemon through the configuration directory
// they share with it. Output is compared as exact text, line ends included, because it is what
// users and scripts see.
TEST_F(Api, the_folder_commands_work_against_the_daemon) {
    start_daemon();
    fs::create_directories(temp_ / "local");
    auto added = cedar({"add", "-n", "default", "-A", "me", "--disable-scanning", (temp_ / "local").string()});
    EXPECT_EQ(added.out, "Created cedar-folder named 'default'\n") << added.err;
    EXPECT_EQ(added.status, 0);
    // The second add gets past the command's own handling and is refused by the daemon, so the
    // message carries the API's status and reason. The set-config error further down shows the
    // bare reason without a status.
    auto again = cedar({"add", "-n", "default", "-A", "me", (temp_ / "local").string()});
    EXPECT_EQ(again.err,
              "Error: Cedar Folder HTTP API reported error 409: Already have a cedar-folder named 'default'\n");

    auto listed = cedar({"list", "--json"});
    EXPECT_EQ(Json::parse(listed.out)["default"]["cedar_path"], (temp_ / "local").string()) << listed.out;

    auto enabled = cedar({"set-config", "--enable", "invites"});
    EXPECT_EQ(enabled.status, 0) << enabled.err;
    auto twice = cedar({"set-config", "--enable", "invites"});
    EXPECT_EQ(twice.err, "Error: Feature 'invites' already enabled\n");
    EXPECT_EQ(cedar({"set-config", "--disable", "invites"}).status, 0);

    // The command refuses with status 1 and names the option that would let it go on, instead of
    // showing the API's wording alone.
    auto refused = cedar({"leave", "-n", "default"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--really-delete-write-capability"), std::string::npos) << refused.err;
    auto left = cedar({"leave", "-n", "default", "--really-delete-write-capability"});
    // Joining both outputs checks in one go that a successful leave prints nothing at all.
    EXPECT_EQ(left.out + left.err, "");
    EXPECT_EQ(left.status, 0);
    // This message has no line end, unlike the one that add prints.
    EXPECT_EQ(cedar({"list"}).out, "No cedar-folders");
}

}  // namespace
}  // namespace cedar::testing
