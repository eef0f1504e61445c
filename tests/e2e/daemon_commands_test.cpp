// The subcommands that call the daemon's API, run as real processes against a stand-in for the
// daemon: an HTTP server on a thread of the test that records each request and answers from a
// table. What the commands send and print is checked here; the real daemon's answers are the
// daemon's own tests.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/global_config.h"
#include "net/http_server.h"
#include "process.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;

struct Seen {
    std::string method;
    std::string target;
    std::string authorization;
    std::string body;
};

// The server's handler runs on thread_ while a test calls answer_with() and seen() from its own
// thread, so mutex_ guards both answers_ and seen_.
class StandInDaemon {
public:
    // The handler captures this before the members declared after server_ exist. That works
    // because no request is handled until thread_ starts in the body, when all of them are
    // constructed.
    StandInDaemon() : server_(io_.get_executor(), [this](net::ServerRequest& r) { return answer(r); }) {
        // Port 0 lets the system pick a free port, and listen() hands back the real one. Listening
        // comes before the thread starts because io_context::run() returns as soon as it has no
        // work left.
        port_ = server_.listen(net::Endpoint::tcp("127.0.0.1", 0)).port;
        thread_ = std::thread([this] { io_.run(); });
    }
    ~StandInDaemon() {
        // The stop runs as a coroutine on the server's own thread, and join() then waits for run()
        // to come to its end. The join has to happen here: destroying a joinable std::thread
        // terminates the process.
        asio::co_spawn(io_, server_.stop(), asio::detached);
        thread_.join();
    }

    std::uint16_t port() const { return port_; }

    // The answer to "METHOD path" (the target as sent, percent-encoded, without its query).
    void answer_with(const std::string& route, unsigned status, std::string body) {
        std::lock_guard lock(mutex_);
        // A second answer for the same route replaces the first, which is how a test changes the
        // outcome between two commands.
        answers_[route] = {status, std::move(body)};
    }
    // Returns a copy taken under the lock, so a test can index it freely. Requests pile up over
    // the whole test, so a second command's request follows those of the first.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    asio::awaitable<net::ServerResponse> answer(net::ServerRequest& request) {
        Seen seen;
        seen.method = request.method();
        seen.target = request.target();
        seen.authorization = request.header("Authorization").value_or("");
        // The body, at most 1 MiB, is awaited before the lock is taken, so the coroutine never
        // suspends while holding mutex_.
        seen.body = co_await request.read_body(1024 * 1024);
        std::lock_guard lock(mutex_);
        // Recorded before the lookup, so a request to a route without an answer shows up in seen()
        // too.
        seen_.push_back(seen);
        // The key uses path() rather than target(): "GET /v1/cedar-folder" also answers a request
        // for /v1/cedar-folder?include_secret_information=1, while the recorded target keeps the
        // query.
        auto found = answers_.find(request.method() + " " + request.path());
        if (found == answers_.end()) {
            co_return net::ServerResponse::json(404, R"({"reason": "Not found"})");
        }
        co_return net::ServerResponse::json(found->second.first, found->second.second);
    }

    // Declared before server_, which is built on its executor and must be destroyed before it.
    asio::io_context io_;
    net::HttpServer server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::pair<unsigned, std::string>> answers_;
    std::vector<Seen> seen_;
};

class DaemonCommands : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no test sees another's configuration,
    // answers or requests. daemon_ is already listening when this body runs, which lets init be
    // given its port.
    DaemonCommands() {
        fs::create_directories(temp_ / "node");
        write_file_text(temp_ / "node" / "grove.cfg", "[node]\n");
        fs::create_directories(temp_ / "local");
        auto init = cedar({"init", "-l", fmt::format("tcp:{}", daemon_.port()), "-n", (temp_ / "node").string()});
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_EQ(init.status, 0) << init.out << init.err;
        auto config = config::load_global_configuration(temp_ / "config");
        config->enable_feature("invites");
        token_ = config->api_token();
    }

    ProcessResult cedar(std::vector<std::string> arguments) {
        // The option goes in front of the subcommand: {"list"} runs as --config <temp>/config
        // list.
        arguments.insert(arguments.begin(), {"--config", (temp_ / "config").string()});
        return run_process(cedar_folder_program(), arguments);
    }

    TempDir temp_;
    StandInDaemon daemon_;
    std::string token_;
};

TEST_F(DaemonCommands, set_config_switches_a_feature_and_prints_a_refusal_as_a_note) {
    daemon_.answer_with("POST /v1/config/disable-feature/invites", 200, "{}");
    auto done = cedar({"set-config", "--disable", "invites"});
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.status, 0);
    ASSERT_EQ(daemon_.seen().size(), 1u);
    EXPECT_EQ(daemon_.seen()[0].authorization, "Bearer " + token_);

    // A 400 is printed with its bare reason and still exits with 0, unlike the 500 below, which
    // names the status code and exits with 1.
    daemon_.answer_with("POST /v1/config/enable-feature/invites", 400,
                        R"({"reason": "Feature 'invites' already enabled"})");
    auto refused = cedar({"set-config", "--enable", "invites"});
    EXPECT_EQ(refused.err, "Error: Feature 'invites' already enabled\n");
    EXPECT_EQ(refused.status, 0);

    daemon_.answer_with("POST /v1/config/enable-feature/invites", 500, R"({"reason": "disk full"})");
    auto failed = cedar({"set-config", "--enable", "invites"});
    EXPECT_EQ(failed.err, "Error: Cedar Folder HTTP API reported error 500: disk full\n");
    EXPECT_EQ(failed.status, 1);
}

TEST_F(DaemonCommands, invite_prints_the_code_then_waits_for_the_invitee) {
    // The folder name "my folder" travels as my%20folder, and the route must be spelled the same
    // way to match.
    daemon_.answer_with("POST /experimental/cedar-folder/my%20folder/invite", 201,
                        R"({"id": "1d2e", "participant-name": "laptop", "wormhole-code": "7-secret-code"})");
    daemon_.answer_with("POST /experimental/cedar-folder/my%20folder/invite-wait", 200,
                        R"({"participant-name": "laptop"})");
    auto accepted = cedar({"invite", "--folder", "my folder", "--mode", "read-only", "laptop"});
    EXPECT_EQ(accepted.out,
              "Secret invite code: 7-secret-code\n"
              "  waiting for laptop to accept...\n"
              "Successfully added as 'laptop'\n");
    EXPECT_EQ(accepted.status, 0);
    auto seen = daemon_.seen();
    // ASSERT stops the test here if a request is missing, before the indexing below reads past the
    // end.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/experimental/cedar-folder/my%20folder/invite");
    EXPECT_EQ(seen[0].body, R"({"participant-name": "laptop", "mode": "read-only"})");
    // The id from the first answer comes back in the second request, which ties the wait to that
    // invite.
    EXPECT_EQ(seen[1].body, R"({"id": "1d2e"})");

    // Only the invite-wait route changes. The invite itself still gets its 201, so this failure
    // comes from the second step.
    daemon_.answer_with("POST /experimental/cedar-folder/my%20folder/invite-wait", 400,
                        R"({"reason": "Invite rejected: too late"})");
    auto rejected = cedar({"invite", "--folder", "my folder", "laptop"});
    EXPECT_EQ(rejected.err, "Error: Invite rejected: too late\n");
    EXPECT_EQ(rejected.status, 1);
}

// Runs the commands of one test from another working directory (the child inherits it).
class WorkingDirectory {
public:
    // The working directory belongs to the whole process, so it stays changed for everything the
    // test does until the destructor restores it.
    explicit WorkingDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

TEST_F(DaemonCommands, join_sends_an_absolute_directory_and_prints_the_outcome) {
    // The relative argument "local" now means temp_ / "local", the directory the fixture made, and
    // the request must carry that full path.
    WorkingDirectory here(temp_.path());
    daemon_.answer_with("POST /experimental/cedar-folder/f/join", 201,
                        R"({"success": true, "participant-name": "desk"})");
    auto joined = cedar({"join", "-n", "f", "-A", "me", "--disable-scanning", "--read-only", "7-secret-code", "local"});
    EXPECT_EQ(joined.out, "Successfully joined as 'desk'\n");
    EXPECT_EQ(joined.status, 0);
    auto seen = daemon_.seen();
    ASSERT_EQ(seen.size(), 1u);
    // Equality of ordered_json depends on key order too. The poll interval of 60 is expected
    // without any -p on the command line, and --disable-scanning shows up as a null scan-interval.
    nlohmann::ordered_json expected = {{"invite-code", "7-secret-code"}, {"local-directory", (temp_ / "local").string()},
                                       {"author", "me"}, {"poll-interval", 60}, {"scan-interval", nullptr},
                                       {"read-only", true}};
    EXPECT_EQ(nlohmann::ordered_json::parse(seen[0].body), expected);

    // The status is 201 again, so the command has to read "success" in the body to tell a refusal.
    // It prints the error on standard output and exits with 1.
    daemon_.answer_with("POST /experimental/cedar-folder/f/join", 201,
                        R"({"success": false, "error": "Invite refused by the inviter"})");
    auto refused = cedar({"join", "-n", "f", "-A", "me", "7-secret-code", "local"});
    EXPECT_EQ(refused.out, "Error joining: Invite refused by the inviter\n");
    EXPECT_EQ(refused.status, 1);
    // Index 1 is the second join. Without --read-only the key is left out rather than sent as
    // false.
    EXPECT_FALSE(nlohmann::ordered_json::parse(daemon_.seen().at(1).body).contains("read-only"));
}

TEST_F(DaemonCommands, add_sends_an_absolute_directory_and_reports_a_refusal) {
    WorkingDirectory here(temp_.path());
    daemon_.answer_with("POST /v1/cedar-folder", 201, "{}");
    auto added = cedar({"add", "-n", "default", "-A", "me", "-p", "30", "--disable-scanning", "local"});
    EXPECT_EQ(added.out, "Created cedar-folder named 'default'\n");
    EXPECT_EQ(added.status, 0);
    ASSERT_EQ(daemon_.seen().size(), 1u);
    // The body is compared as exact text, spaces and key order included. In the format string {{
    // and }} stand for single braces, and the one {} takes the path, dumped as JSON so that it is
    // quoted and escaped.
    EXPECT_EQ(daemon_.seen()[0].body, fmt::format(R"({{"name": "default", "author_name": "me", "local_path": {}, )"
                                                  R"("poll_interval": 30, "scan_interval": null}})",
                                                  nlohmann::json((temp_ / "local").string()).dump()));

    daemon_.answer_with("POST /v1/cedar-folder", 409, R"({"reason": "Already have a cedar-folder named 'default'"})");
    auto again = cedar({"add", "-n", "default", "-A", "me", "local"});
    EXPECT_EQ(again.err, "Error: Cedar Folder HTTP API reported error 409: Already have a cedar-folder named 'default'\n");
    EXPECT_EQ(again.status, 1);
}

TEST_F(DaemonCommands, list_prints_the_daemons_folders) {
    // An empty object gives a sentence without a final newline in the plain listing, but the
    // object itself and a newline with --json.
    daemon_.answer_with("GET /v1/cedar-folder", 200, "{}");
    EXPECT_EQ(cedar({"list"}).out, "No cedar-folders");
    EXPECT_EQ(cedar({"list", "--json"}).out, "{}\n");

    daemon_.answer_with("GET /v1/cedar-folder", 200, R"({"default": {"name": "default",
        "author": {"name": "me", "signing_key": "SIGNINGKEY", "verify_key": "VERIFYKEY"},
        "stash_path": "/s", "cedar_path": "/c", "poll_interval": 60, "scan_interval": null, "is_admin": true,
        "collective_dircap": "URI:DIR2:c", "upload_dircap": "URI:DIR2:u"}})");
    auto secrets = cedar({"list", "--include-secret-information"});
    // The null scan_interval yields no line of its own, while poll_interval 60 becomes "every 60s"
    // and the JSON true is printed as "True".
    EXPECT_EQ(secrets.out,
              "Configured cedar-folders:\n"
              "default:\n"
              "    location: /c\n"
              "   stash-dir: /s\n"
              "      author: me (private_key: SIGNINGKEY)\n"
              "  collective: URI:DIR2:c\n"
              "    personal: URI:DIR2:u\n"
              "     updates: every 60s\n"
              "       admin: True\n");
    auto seen = daemon_.seen();
    // Three list commands ran: the last asked for secrets and carries the query, the first did
    // not.
    EXPECT_EQ(seen.back().target, "/v1/cedar-folder?include_secret_information=1");
    EXPECT_EQ(seen.front().target, "/v1/cedar-folder");
}

TEST_F(DaemonCommands, leave_is_silent_on_success_and_explains_a_refusal) {
    daemon_.answer_with("DELETE /v1/cedar-folder/default", 200, "{}");
    auto left = cedar({"leave", "-n", "default", "--really-delete-write-capability"});
    // Joining both streams checks in one step that neither printed anything.
    EXPECT_EQ(left.out + left.err, "");
    EXPECT_EQ(left.status, 0);
    EXPECT_EQ(daemon_.seen().at(0).body, R"({"really-delete-write-capability": true})");

    // A 409 adds the hint about the flag after the usual error line; the 500 below does not.
    daemon_.answer_with("DELETE /v1/cedar-folder/default", 409, R"({"reason": "Holds the write capability"})");
    auto refused = cedar({"leave", "-n", "default"});
    EXPECT_EQ(refused.err,
              "Error: Cedar Folder HTTP API reported error 409: Holds the write capability\n"
              "If you really want to delete it, pass --really-delete-write-capability\n");
    EXPECT_EQ(refused.status, 1);

    // The details appear twice: as JSON within the error line, then as a plain "/s: busy" line.
    daemon_.answer_with("DELETE /v1/cedar-folder/default", 500,
                        R"({"reason": "Problems while removing state directories", "details": {"/s": "busy"}})");
    auto failed = cedar({"leave", "-n", "default"});
    EXPECT_EQ(failed.err,
              "Error: Cedar Folder HTTP API reported error 500: Problems while removing state directories "
              "(details: {\"/s\": \"busy\"})\n"
              "/s: busy\n");
    EXPECT_EQ(failed.status, 1);
}

}  // namespace
}  // namespace cedar::testing
