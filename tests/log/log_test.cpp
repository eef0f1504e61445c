/*
 * Checks the structured log from the calls that write it to the text that comes out: how entries
 * are numbered and grouped into tasks, how an action ends, and which texts are hidden. A Capture
 * switches the process-wide logging on into a string stream and off again when it goes out of
 * scope. Between those points a test logs through Action, message() or log_coroutine() and reads
 * the stream back, one JSON object per line. An Action writes its end entry when it is destroyed,
 * so actions sit in inner blocks that close before the entries are read.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "log/redact.h"
#include "support/loop.h"

namespace cedar::log {
namespace {

using json = nlohmann::ordered_json;

// Seconds since the epoch with a fraction, the same form as an entry's "time", so the two compare
// directly.
double wall_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Captures every entry written while it lives.
class Capture {
public:
    explicit Capture(std::optional<Fields> task_fields = std::nullopt) {
        // The destination writes into the member stream_, so logging has to stop before that
        // member is destroyed. The destructor body does this, as members are destroyed only after
        // it has run.
        start_logging({std::make_shared<StreamDestination>(stream_)}, std::move(task_fields));
    }
    ~Capture() { stop_logging(); }

    std::string text() const { return stream_.str(); }
    // Parses everything written so far, so it can be called while logging is still on. A line that
    // is not valid JSON makes json::parse throw, which fails the test.
    std::vector<json> entries() const {
        std::vector<json> out;
        std::istringstream lines(stream_.str());
        for (std::string line; std::getline(lines, line);) {
            out.push_back(json::parse(line));
        }
        return out;
    }

private:
    std::ostringstream stream_;
};

TEST(Log, action_writes_start_children_and_end_in_order) {
    const double before = wall_time();
    Capture capture;
    {
        Action action("downloader:poll-collective", {{"folder", "photos"}});
        action.message("downloader:redundant-update", {{"relpath", "a/b.txt"}});
        { Action child(action, "downloader:poll-file", {{"relpath", "c"}}); }
        action.add_success_fields({{"cached", true}});
    }
    auto entries = capture.entries();
    // Five entries: the action's start, the message, the child's start and end, and the action's
    // end.
    ASSERT_EQ(entries.size(), 5u);
    // Entries carry the wall-clock time, whatever clock the components run on.
    ASSERT_TRUE(entries[0]["time"].is_number_float());
    EXPECT_GE(entries[0]["time"].get<double>(), before);
    EXPECT_LE(entries[0]["time"].get<double>(), wall_time());
    // ordered_json keeps keys in the order they were written, so comparing dumps also checks the
    // key order. The time and task differ on each run and are copied from the entry itself.
    EXPECT_EQ(
        entries[0].dump(),
        json::parse(
            R"({"time":)" + entries[0]["time"].dump() + R"(,"task":")" + entries[0]["task"].get<std::string>() +
            R"(","level":[1],"action":"downloader:poll-collective","status":"started","fields":{"folder":"photos"}})")
            .dump());
    EXPECT_EQ(entries[1]["message"], "downloader:redundant-update");
    EXPECT_EQ(entries[1]["level"], json({2}));
    // The child takes the parent's next position, 3, and numbers its own entries below it from 1.
    // The parent then carries on with 4.
    EXPECT_EQ(entries[2]["level"], json({3, 1}));
    EXPECT_EQ(entries[3]["level"], json({3, 2}));
    EXPECT_EQ(entries[3]["status"], "succeeded");
    EXPECT_EQ(entries[4]["level"], json({4}));
    EXPECT_EQ(entries[4]["status"], "succeeded");
    // The end entry holds just the success fields; "folder" from the start entry is not repeated.
    EXPECT_EQ(entries[4]["fields"], json({{"cached", true}}));
    for (const auto& entry : entries) {
        EXPECT_EQ(entry["task"], entries[0]["task"]);
    }
}

TEST(Log, separate_top_level_actions_are_separate_tasks) {
    Capture capture;
    { Action first("a"); }
    { Action second("b"); }
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 4u);
    // Entries 0 and 1 belong to the first action, 2 and 3 to the second.
    EXPECT_NE(entries[0]["task"], entries[2]["task"]);
}

TEST(Log, action_left_by_an_exception_is_failed) {
    Capture capture;
    try {
        Action action("scanner:find-updates");
        throw std::runtime_error("disk on fire");
    } catch (const std::runtime_error&) {
    }
    // Unwinding destroyed the action before the handler was entered, so its end entry is already
    // written.
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["status"], "failed");
}

TEST(Log, coroutine_action_records_success_and_failure) {
    asio::io_context io;
    Capture capture;
    auto ok = []() -> asio::awaitable<int> { co_return 7; };
    auto bad = []() -> asio::awaitable<int> {
        throw std::invalid_argument("no such file 'x'");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call bad() itself, before log_coroutine had anything to await.
        co_return 0;
    };
    EXPECT_EQ(testing::run(io, log_coroutine("config:state-db:list-conflicts", Fields::object(), ok())), 7);
    EXPECT_THROW(testing::run(io, log_coroutine("config:state-db:add-conflict", {{"relpath", "x"}}, bad())),
                 std::invalid_argument);
    // This variant hands the running action to the coroutine, which can then add fields to the end
    // entry.
    int got = testing::run(io, log_coroutine_with("cache-service:locate_snapshot", Fields::object(),
                                                  [](Action& action) -> asio::awaitable<int> {
                                                      action.add_success_fields({{"cached", false}});
                                                      co_return 3;
                                                  }));
    EXPECT_EQ(got, 3);

    auto entries = capture.entries();
    // Each coroutine writes a start and an end, so the ends are at 1, 3 and 5.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[1]["status"], "succeeded");
    EXPECT_EQ(entries[3]["status"], "failed");
    EXPECT_EQ(entries[3]["error"], "std::invalid_argument");
    EXPECT_EQ(entries[3]["reason"], "no such file 'x'");
    EXPECT_EQ(entries[5]["fields"], json({{"cached", false}}));
}

TEST(Log, run_task_wraps_every_entry_and_ends_at_stop) {
    std::string text;
    {
        Capture capture(Fields{{"a", 2}, {"b", "x"}});
        message("no-files");
        { Action action("scanner:find-updates"); }
        text = capture.text();
        auto entries = capture.entries();
        // The enclosing action's start, the message, and the inner action's start and end. The
        // enclosing action is still open while the capture lives, so its own end is not among
        // them.
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_EQ(entries[0]["action"], "cedar-folder:command");
        EXPECT_EQ(entries[0]["fields"], json({{"a", 2}, {"b", "x"}}));
        EXPECT_EQ(entries[0]["level"], json({1}));
        EXPECT_EQ(entries[1]["level"], json({2}));
        EXPECT_EQ(entries[2]["level"], json({3, 1}));
        for (const auto& entry : entries) {
            EXPECT_EQ(entry["task"], entries[0]["task"]);
        }
    }
    // The captured stream no longer exists here, so this call must not reach the old destination.
    message("after-stop");
}

TEST(Log, nothing_is_written_without_a_destination) {
    std::ostringstream stream;
    start_logging({std::make_shared<StreamDestination>(stream)}, std::nullopt);
    message("while-registered");
    stop_logging();
    // Copied after the stop, so whatever stopping itself writes is included and the last
    // comparison sees only later calls.
    const auto written = stream.str();
    EXPECT_NE(written.find("while-registered"), std::string::npos);
    EXPECT_FALSE(Logger::instance().enabled());

    message("ignored");
    failure(std::make_exception_ptr(std::runtime_error("ignored")), {});
    { Action action("ignored"); }
    EXPECT_EQ(stream.str(), written);
}

TEST(Log, descriptor_that_is_not_open_fails_when_the_destination_is_made) {
    // Relies on the test process not having a descriptor with this number open.
    EXPECT_THROW(FdDestination(987), std::system_error);
}

// No entry may ever carry a capability string, a key or an invite code, whichever way it
// reaches the log: as a field value, under a field name that says it is secret, nested in a
// structure, or inside an error text.
TEST(Log, secrets_never_reach_the_log) {
    const std::string dircap =
        "URI:DIR2:mgyqaosx2gv7lmtlzf4lhzngs4:w6b6nhadxsm7ezy7ehmnpdqhwxmbcvxtmyhxgvaqwpfeaeabjbcq";
    const std::string readcap =
        "URI:DIR2-RO:gzhgd7rkb3nflhcvyylzbxe5ua:ryc26rqmbw5fjmvjjxxfgsuwpaeotiuh4crqakpmbjhebqz2dxkq";
    const std::string signing_key = "ZNS2FK4ZM6F3HX5NVAGJA3HS6QMWFMNQSOUQPUQRMWTRNR7DAPZQ====";
    const std::string invite_code = "7-guitarist-revenge";
    const std::string token = "ZDqBOp4oGTJOJC1Vwfm1ZzBBGCSdiwsykk6ZNGFJ_sU=";

    asio::io_context io;
    Capture capture;
    // Only the invite code and the token are registered by value. The capabilities and the signing
    // key are not, so the filter has to recognise them without help.
    SecretRegistration code_secret(invite_code);
    SecretRegistration token_secret(token);
    {
        Action action("invite:start", {{"folder", "photos"}, {"collective", dircap}});
        action.message("join:get_invite", {{"invite", {{"collective-dmd", readcap}, {"nested", {dircap}}}}});
        action.message("x", {{"signing_key", "anything"}, {"author_private_key", signing_key}});
        action.message("y", {{"note", fmt::format("code {} for {}", invite_code, readcap)}});
        // Here the secret is part of a field's name, so names must be filtered as well as values.
        action.message("z", {{"key material " + signing_key, 1}, {"token", token}});
        // These fields are written with the end entry, when the block closes.
        action.add_success_fields({{"wormhole-code", invite_code}, {"upload_dircap", dircap}});
    }
    auto leaky = [&]() -> asio::awaitable<void> {
        throw std::runtime_error(fmt::format("bad capability {} with key {}", dircap, signing_key));
        co_return;
    };
    EXPECT_THROW(testing::run(io, log_coroutine("t", Fields::object(), leaky())), std::runtime_error);
    // Logged outside any action, so the error text takes a different path from the coroutine's
    // failure above.
    failure(std::make_exception_ptr(std::runtime_error("failed on " + readcap)));

    auto text = capture.text();
    ASSERT_FALSE(text.empty());
    // The last two are only beginnings of secrets: they catch an entry that cuts a secret short
    // instead of replacing it whole.
    for (const auto& secret : {dircap, readcap, signing_key, invite_code, token, std::string("URI:"),
                               std::string("ZNS2FK4ZM6F3HX5N")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " leaked into:\n" << text;
    }
    // Shows that the secrets were replaced, not that their entries were simply missing.
    EXPECT_NE(text.find("[REDACTED]"), std::string::npos);
    // Ordinary fields survive the filter.
    EXPECT_NE(text.find("\"folder\":\"photos\""), std::string::npos);
}

TEST(Redact, ordinary_texts_are_kept) {
    // Near misses: a long encoded name, "URI" with no colon, capitals, and digits around a hyphen.
    for (std::string text : {"a/b.txt", "folder-N6juwc4ZaH0TL-KQUdymKdFk4sSVi6FB1fQTOjPwaI8=",
                             "URI without colon", "HELLO WORLD", "1-2"}) {
        EXPECT_EQ(redact_text(text), text);
    }
    // The replacement ends at the comma, so the text on both sides of the capability stays.
    EXPECT_EQ(redact_text("cap=URI:CHK:abc:def, rest"), "cap=[REDACTED], rest");
}

}  // namespace
}  // namespace cedar::log
