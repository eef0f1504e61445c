// The API client against a stand-in for the daemon: an in-process HTTP server that records each
// request and gives a canned answer.
#include "cli/api_client.h"

#include "config/temp_dir.h"
#include "net/http_server.h"
#include "support/loop.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cedar::cli {
namespace {

using cedar::testing::run;
using Json = nlohmann::ordered_json;

// One request as the server saw it. The authorization values are kept as a list, so that a missing
// header (empty) and a repeated one (two entries) can both be told from the single one expected.
struct Recorded {
    std::string method;
    std::string target;
    std::vector<std::string> authorization;
    std::string body;
};

// Answers whatever it is asked with the current status and body, and appends the request to
// requests. Tests change those public fields between calls to choose the next answer.
class FakeDaemon {
public:
    // The handler holds this, so a FakeDaemon has to stay at one address for as long as its server
    // may take requests.
    explicit FakeDaemon(asio::io_context& io)
        : server_(io.get_executor(), [this](net::ServerRequest& request) { return answer(request); }) {}

    net::Endpoint listen(const net::Endpoint& where) { return server_.listen(where); }
    asio::awaitable<void> stop() { return server_.stop(); }

    std::vector<Recorded> requests;
    unsigned status = 200;
    std::string body = R"({"ok": true})";

private:
    asio::awaitable<net::ServerResponse> answer(net::ServerRequest& request) {
        Recorded recorded;
        recorded.method = request.method();
        recorded.target = request.target();
        // The body is read to its end, with a limit of 1 MiB, before the record is stored, so an
        // entry in requests is complete once it appears there. Status and body of the answer are
        // looked up after this wait, not when the request arrives.
        recorded.body = co_await request.read_body(1024 * 1024);
        for (const auto& [name, value] : request.headers()) {
            // Just these two spellings are matched; a header sent in another case would not be
            // recorded and the token checks would fail.
            if (name == "Authorization" || name == "authorization") {
                recorded.authorization.push_back(value);
            }
        }
        requests.push_back(std::move(recorded));
        co_return net::ServerResponse::json(status, body);
    }

    // Declared last, so it is destroyed first, while the fields its handler uses still exist.
    net::HttpServer server_;
};

// Runs client and daemon on one io_context in a single thread: run() drives both sides until the
// client's call has its answer, so the tests can read daemon.requests without locking.
class ApiClientTest : public ::testing::Test {
protected:
    ApiClientTest() {
        // Port 0 lets the system choose a free port, so parallel runs don't collide. The client
        // can be built only afterwards, from the port that listen() reports, which is why it is an
        // optional filled in here.
        auto bound = daemon.listen(net::Endpoint::tcp("127.0.0.1", 0));
        client.emplace(create_http_client(io.get_executor(), fmt::format("tcp:127.0.0.1:{}", bound.port)),
                       [this] { return token; });
    }
    // Stops the server on the loop while the io_context and the daemon are both still alive;
    // members are destroyed only after this body.
    ~ApiClientTest() override { run(io, daemon.stop()); }

    // The failure of `call`, or a test failure when it succeeds.
    template <class Error>
    Error failure(asio::awaitable<Json> call) {
        // The error is returned by value so that the caller can check its members after the
        // handler has ended. An exception of another type passes through and fails the test as
        // well.
        try {
            run(io, std::move(call));
        } catch (const Error& error) {
            return error;
        }
        // Reached only when the call succeeded. Throwing fails the test without needing an Error
        // to return.
        throw std::runtime_error("no failure of the expected type");
    }

    asio::io_context io;
    // Has to follow io, whose executor it is built with, and be destroyed before it.
    FakeDaemon daemon{io};
    // Read through the client's callback, so assigning to it changes what later requests send.
    std::string token = "abc-token_0123456789";
    std::optional<CedarFolderClient> client;
};

TEST_F(ApiClientTest, every_operation_sends_its_method_target_and_body_with_the_token) {
    struct Case {
        // Takes the client as an argument, so the table can be built as plain data and each
        // request is made only when the loop reaches its case.
        std::function<asio::awaitable<Json>(CedarFolderClient&)> call;
        std::string method;
        std::string target;
        std::string body;
    };
    using C = CedarFolderClient&;
    const std::vector<Case> cases = {
        {[](C c) { return c.list_folders(false); }, "GET", "/v1/cedar-folder", ""},
        {[](C c) { return c.list_folders(true); }, "GET", "/v1/cedar-folder?include_secret_information=1", ""},
        {[](C c) { return c.recent_changes("a b?"); }, "GET", "/v1/cedar-folder/a%20b%3F/recent-changes", ""},
        {[](C c) { return c.recent_changes("f", 3); }, "GET", "/v1/cedar-folder/f/recent-changes?number=3", ""},
        {[](C c) { return c.add_snapshot("f", "dir/\xC3\xA4 b.txt"); }, "POST",
         "/v1/cedar-folder/f/snapshot?path=dir%2F%C3%A4%20b.txt", ""},
        {[](C c) { return c.file_status("f"); }, "GET", "/v1/cedar-folder/f/file-status", ""},
        {[](C c) { return c.add_participant("f", "Zo\xC3\xAB", "URI:DIR2:aa:bb"); }, "POST",
         "/v1/cedar-folder/f/participants", R"({"author": {"name": "Zo\u00eb"}, "personal_dmd": "URI:DIR2:aa:bb"})"},
        {[](C c) { return c.list_participants("f"); }, "GET", "/v1/cedar-folder/f/participants", ""},
        {[](C c) { return c.list_conflicts("f"); }, "GET", "/v1/cedar-folder/f/conflicts", ""},
        {[](C c) { return c.grove_objects("f"); }, "GET", "/v1/cedar-folder/f/grove-objects", ""},
        {[](C c) { return c.add_folder("Zo\xC3\xAB's", "Zo\xC3\xAB", "/home/zo\xC3\xAB/f", 60, std::nullopt); },
         "POST", "/v1/cedar-folder",
         "{\"name\": \"Zo\xC3\xAB's\", \"author_name\": \"Zo\xC3\xAB\", \"local_path\": \"/home/zo\xC3\xAB/f\", "
         "\"poll_interval\": 60, \"scan_interval\": null}"},
        {[](C c) { return c.add_folder("f", "me", "/d", 5, 7); }, "POST", "/v1/cedar-folder",
         R"({"name": "f", "author_name": "me", "local_path": "/d", "poll_interval": 5, "scan_interval": 7})"},
        {[](C c) { return c.scan_folder_local("f"); }, "PUT", "/v1/cedar-folder/f/scan-local", ""},
        {[](C c) { return c.poll_folder_remote("f"); }, "PUT", "/v1/cedar-folder/f/poll-remote", ""},
        {[](C c) { return c.leave_folder("a/b", true); }, "DELETE", "/v1/cedar-folder/a%2Fb",
         R"({"really-delete-write-capability": true})"},
        {[](C c) { return c.invite("f", "laptop", "read-only"); }, "POST", "/experimental/cedar-folder/f/invite",
         R"({"participant-name": "laptop", "mode": "read-only"})"},
        {[](C c) { return c.invite_wait("f", "1234"); }, "POST", "/experimental/cedar-folder/f/invite-wait",
         R"({"id": "1234"})"},
        {[](C c) { return c.join("f", "1-word-word", "/d", "me", 60, 30, std::nullopt); }, "POST",
         "/experimental/cedar-folder/f/join",
         R"({"invite-code": "1-word-word", "local-directory": "/d", "author": "me", "poll-interval": 60, )"
         R"("scan-interval": 30})"},
        {[](C c) { return c.join("f", "1-word-word", "/d", "me", 60, std::nullopt, false); }, "POST",
         "/experimental/cedar-folder/f/join",
         R"({"invite-code": "1-word-word", "local-directory": "/d", "author": "me", "poll-interval": 60, )"
         R"("scan-interval": null, "read-only": false})"},
        {[](C c) { return c.list_invites("f"); }, "GET", "/experimental/cedar-folder/f/invites", ""},
        {[](C c) { return c.cancel_invite("f", "1234"); }, "POST", "/experimental/cedar-folder/f/invite-cancel",
         R"({"id": "1234"})"},
        {[](C c) { return c.enable_feature("invites"); }, "POST", "/v1/config/enable-feature/invites", ""},
        {[](C c) { return c.disable_feature("invites"); }, "POST", "/v1/config/disable-feature/invites", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Leaves just this case's request in the list, so the count of one also catches a call
        // that sends two.
        daemon.requests.clear();
        EXPECT_EQ(run(io, c.call(*client)), Json({{"ok", true}}));
        // An assertion that ends the test, because front() on an empty list is undefined.
        ASSERT_EQ(daemon.requests.size(), 1u);
        const auto& seen = daemon.requests.front();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.body, c.body);
        // Comparing with a list of one also rules out a second Authorization header.
        EXPECT_EQ(seen.authorization, std::vector<std::string>{"Bearer " + token});
    }
}

TEST_F(ApiClientTest, the_token_is_read_for_every_request) {
    run(io, client->list_folders(false));
    // The client was built before this change, so seeing the new value in the second request shows
    // that the token is not stored at construction.
    token = "rotated";
    run(io, client->list_folders(false));
    EXPECT_EQ(daemon.requests.at(1).authorization, std::vector<std::string>{"Bearer rotated"});
}

TEST_F(ApiClientTest, an_error_answer_carries_its_status_reason_and_other_members) {
    struct Case {
        unsigned status;
        std::string body;
        std::string text;
    };
    // The text is built from the status and the reason, with the remaining members in parentheses
    // as JSON. Without a reason the word null stands in its place, as in the 409 case, which then
    // shows error: "taken". The 202 case shows that a status in the 2xx range can still count as a
    // failure.
    const std::vector<Case> cases = {
        {404, R"({"reason": "No such cedar-folder 'x'"})",
         "Cedar Folder HTTP API reported error 404: No such cedar-folder 'x'"},
        {500, R"({"reason": "Problems while removing state directories", "details": {"/s": "Permission denied"}})",
         "Cedar Folder HTTP API reported error 500: Problems while removing state directories "
         R"((details: {"/s": "Permission denied"}))"},
        {409, R"({"error": "taken"})", R"(Cedar Folder HTTP API reported error 409: null (error: "taken"))"},
        {202, R"({"reason": "accepted"})", "Cedar Folder HTTP API reported error 202: accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        daemon.status = c.status;
        daemon.body = c.body;
        auto error = failure<CedarFolderApiError>(client->list_folders(false));
        EXPECT_EQ(error.what(), c.text);
        EXPECT_EQ(error.code, c.status);
        // The whole answer is kept in the error, including the reason already used in its text.
        EXPECT_EQ(error.body, Json::parse(c.body));
    }
    // Unlike 202 above, 201 counts as success and the parsed body is returned.
    daemon.status = 201;
    daemon.body = R"({"created": 1})";
    EXPECT_EQ(run(io, client->add_folder("f", "me", "/d", 1, 1)), Json({{"created", 1}}));
}

// With status 401 and an empty body a parse error comes out, not a CedarFolderApiError, so callers
// have to be ready for both types. The same holds for HTML under status 200.
TEST_F(ApiClientTest, an_answer_that_is_not_json_fails_to_parse_before_its_status_is_looked_at) {
    daemon.status = 401;
    daemon.body = "";
    // The returned error is not needed; the helper throws if the call succeeds, and another
    // exception type escapes it.
    failure<nlohmann::json::parse_error>(client->list_folders(false));
    daemon.status = 200;
    daemon.body = "<html>";
    failure<nlohmann::json::parse_error>(client->list_folders(false));
}

TEST(ApiClientEndpoints, reaches_a_daemon_on_a_unix_socket_and_reports_one_that_is_not_there) {
    asio::io_context io;
    cedar::testing::TempDir dir;
    // The socket lies in a fresh temporary directory, so no other daemon can be listening at that
    // path.
    auto socket = (dir / "api.socket").string();
    {
        // The block ends the daemon's life before the loop below, which uses the same socket path
        // to show what happens when nobody answers.
        FakeDaemon daemon(io);
        daemon.listen(net::Endpoint::unix_socket(socket));
        CedarFolderClient client(create_http_client(io.get_executor(), "unix:" + socket), [] { return "t"; });
        EXPECT_EQ(run(io, client.file_status("f")), Json({{"ok", true}}));
        EXPECT_EQ(daemon.requests.at(0).target, "/v1/cedar-folder/f/file-status");
        run(io, daemon.stop());
    }
    // Two ways to find no daemon: a socket whose server has stopped, and TCP port 1, where the
    // test counts on nothing listening. Both have to give the same message.
    for (const auto& endpoint : {"unix:" + socket, std::string("tcp:127.0.0.1:1")}) {
        SCOPED_TRACE(endpoint);
        CedarFolderClient client(create_http_client(io.get_executor(), endpoint), [] { return "t"; });
        try {
            run(io, client.list_folders(false));
            ADD_FAILURE() << "reached a daemon";
        } catch (const CannotAccessAPIError& error) {
            EXPECT_STREQ(error.what(), "Can't reach the cedar folder daemon at all");
        }
    }
    // There is one part after "tcp:" where host and port are both needed, so the endpoint is
    // refused when the client is created, before a request is made.
    EXPECT_THROW(create_http_client(io.get_executor(), "tcp:4321"), std::invalid_argument);
}

}  // namespace
}  // namespace cedar::cli
