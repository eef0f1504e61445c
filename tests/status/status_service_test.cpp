/*
 * Checks EventsWebSocketStatusService through its two outputs: the live message a report sends to
 * connected clients, and the full state, which a client receives as its first message and
 * full_state() returns directly. Tests make reports, connect recording clients before or after
 * them, and compare what was sent with what is held. Queue, start, finish and error times come
 * from a manual clock, while scans and polls bring their own nanosecond times. No test runs the
 * io_context, so whatever a report sends has arrived by the time the call returns.
 */
#include "status/status_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/asio.h"
#include "async/clock.h"
#include "status/events.h"

namespace cedar::status {
namespace {

using json = nlohmann::ordered_json;

// The quarter second is exact in binary, so it prints as 1700000000.25. It also tells the two time
// formats apart: transfers keep the fraction, errors show 1700000000.
constexpr double start_time = 1700000000.25;

// Records every message it is sent; fails with `failure` while that is set.
class RecordingClient final : public IStatusClient {
public:
    // The exception is how the service learns of a failed send. It is thrown before the message is
    // stored, so `messages` holds only what was accepted.
    void send_text(std::string message) override {
        if (!failure.empty()) {
            throw std::runtime_error(failure);
        }
        messages.push_back(std::move(message));
    }

    // The events of every message after the first (the full state), one message each.
    std::vector<std::string> live() const { return {messages.begin() + 1, messages.end()}; }

    // live() starts one past the beginning, so it may be called only while at least one message is
    // here.
    std::vector<std::string> messages;
    std::string failure;
};

class StatusServiceTest : public ::testing::Test {
protected:
    // The returned pointer keeps the client alive, so its messages can still be read after the
    // service has dropped it. Reports made before this call show up in the first message, later
    // ones in live().
    std::shared_ptr<RecordingClient> connect() {
        auto client = std::make_shared<RecordingClient>();
        service.client_connected(client);
        return client;
    }

    // The text a newly connected client would receive first.
    std::string full_state_text() const { return events_message(service.full_state()); }

    // Reduces the state to its kinds in order, for tests that care about which entries are held
    // and not about their contents.
    std::vector<std::string> kinds_in_full_state() const {
        std::vector<std::string> kinds;
        for (const auto& event : service.full_state()) {
            kinds.push_back(event["kind"].get<std::string>());
        }
        return kinds;
    }

    // The order of these members matters: the clock is built on `io` and the service on the clock,
    // and destruction runs the other way round.
    asio::io_context io;
    async::ManualClock clock{io, start_time};
    EventsWebSocketStatusService service{clock};
    InviteSummary invite{"6c0a6a8e-2a39-4a3c-9f5f-0d0f6b1f3c11", "bob", "read-write"};
};

// Even with nothing reported the state is not empty: the grove event is there from the start, and
// zero connected of zero desired does not count as happy.
TEST_F(StatusServiceTest, empty_picture_is_one_unhappy_grove_event) {
    auto client = connect();
    ASSERT_EQ(client->messages.size(), 1u);
    EXPECT_EQ(client->messages[0],
              R"({"events": [{"happy": false, "connected": 0, "desired": 0, "kind": "grove-connection-changed"}]})");
}

// Every kind of live event, byte for byte: members in the order clients read them,
// floating-point transfer times, whole-second error times.
TEST_F(StatusServiceTest, live_events_are_written_exactly) {
    auto client = connect();
    struct Case {
        std::function<void()> report;
        std::string message;
    };
    const std::string id = invite.id;
    // The text stops after the folder member, so each invite case appends its own members, with
    // the kind last.
    auto invite_prefix = R"({"id": ")" + id + R"(", "participant-name": "bob", "mode": "read-write", "folder": "docs", )";
    // The cases share one service and must run in this order. An upload has to be queued before
    // its start or finish is sent, and each final invite report ends the invite, so it is created
    // again before the next one. The folder leaves last because that discards its state. A scan at
    // 1700000000123456789 ns prints as 1700000000.1234567, and a poll time of 0 prints as null,
    // just like a status with no time.
    std::vector<Case> cases = {
        {[&] { service.folder_added("docs"); }, R"({"kind": "folder-added", "folder": "docs"})"},
        {[&] { service.upload_queued("docs", "a/b.txt"); },
         R"({"kind": "upload-queued", "folder": "docs", "relpath": "a/b.txt", "timestamp": 1700000000.25})"},
        {[&] { service.upload_started("docs", "a/b.txt"); },
         R"({"kind": "upload-started", "folder": "docs", "relpath": "a/b.txt", "timestamp": 1700000000.25})"},
        {[&] { service.upload_finished("docs", "a/b.txt"); },
         R"({"kind": "upload-finished", "folder": "docs", "relpath": "a/b.txt", "timestamp": 1700000000.25})"},
        {[&] { service.download_queued("docs", "c"); },
         R"({"folder": "docs", "relpath": "c", "timestamp": 1700000000.25, "kind": "download-queued"})"},
        {[&] { service.download_started("docs", "c"); },
         R"({"folder": "docs", "relpath": "c", "timestamp": 1700000000.25, "kind": "download-started"})"},
        {[&] { service.download_finished("docs", "c"); },
         R"({"kind": "download-finished", "folder": "docs", "relpath": "c", "timestamp": 1700000000.25})"},
        {[&] { service.error_occurred("docs", "Disk full"); },
         R"({"timestamp": 1700000000, "summary": "Disk full", "folder": "docs", "kind": "error-occurred"})"},
        {[&] { service.error_occurred(std::nullopt, "Oops"); },
         R"({"timestamp": 1700000000, "summary": "Oops", "folder": null, "kind": "error-occurred"})"},
        {[&] { service.scan_status("docs", ScannerStatus{1700000000123456789}); },
         R"({"timestamp": 1700000000.1234567, "folder": "docs", "kind": "scan-completed"})"},
        {[&] { service.poll_status("docs", PollerStatus{1700000000000000000}); },
         R"({"timestamp": 1700000000.0, "folder": "docs", "kind": "poll-completed"})"},
        {[&] { service.scan_status("docs", ScannerStatus{}); },
         R"({"timestamp": null, "folder": "docs", "kind": "scan-completed"})"},
        {[&] { service.poll_status("docs", PollerStatus{0}); },
         R"({"timestamp": null, "folder": "docs", "kind": "poll-completed"})"},
        {[&] { service.grove_status(GroveStatus{3, 2, true}); },
         R"({"happy": true, "connected": 3, "desired": 2, "kind": "grove-connection-changed"})"},
        {[&] { service.invite_created("docs", invite); }, invite_prefix + R"("kind": "invite-created"})"},
        {[&] { service.invite_welcomed("docs", invite, json{{"motd", "hi"}}); },
         invite_prefix + R"("welcome": {"motd": "hi"}, "kind": "invite-welcomed"})"},
        {[&] { service.invite_code_created("docs", invite, "7-guitarist-revenge"); },
         invite_prefix + R"("code": "7-guitarist-revenge", "kind": "invite-code-created"})"},
        {[&] { service.invite_versions("docs", invite, json{{"cedar-folder", json::object()}}); },
         invite_prefix + R"("versions": {"cedar-folder": {}}, "kind": "invite-versions-received"})"},
        {[&] { service.invite_succeeded("docs", invite); }, invite_prefix + R"("kind": "invite-succeeded"})"},
        {[&] { service.invite_created("docs", invite); }, invite_prefix + R"("kind": "invite-created"})"},
        {[&] { service.invite_failed("docs", invite, "Wormhole closed"); },
         invite_prefix + R"("reason": "Wormhole closed", "kind": "invite-failed"})"},
        {[&] { service.invite_created("docs", invite); }, invite_prefix + R"("kind": "invite-created"})"},
        {[&] { service.invite_rejected("docs", invite, "No reason given"); },
         invite_prefix + R"("reason": "No reason given", "kind": "invite-rejected"})"},
        {[&] { service.invite_created("docs", invite); }, invite_prefix + R"("kind": "invite-created"})"},
        {[&] { service.invite_cancelled("docs", invite); }, invite_prefix + R"("kind": "invite-cancelled"})"},
        {[&] { service.folder_gone("docs"); }, R"({"kind": "folder-left", "folder": "docs"})"},
    };
    for (const auto& c : cases) {
        // This removes the full state as well, so the event is at index 0 and live() must not be
        // used here.
        client->messages.clear();
        c.report();
        ASSERT_EQ(client->messages.size(), 1u) << c.message;
        EXPECT_EQ(client->messages[0], R"({"events": [)" + c.message + "]}");
    }
}

// Folders are listed in the order of their first report: docs, then the null folder of the general
// error, then photos. Within a folder the kinds have a fixed order: uploads, downloads, errors,
// scan, poll, invites. The grove event closes the list.
TEST_F(StatusServiceTest, full_state_lists_the_picture_in_order) {
    service.upload_queued("docs", "b");
    // Moves the clock from .25 to .75, so "b" is queued at one time and started at another, and
    // each event must show its own. The errors, also reported at .75, still read 1700000000.
    clock.advance(0.5);
    service.error_occurred(std::nullopt, "Grove unreachable");
    service.scan_status("photos", ScannerStatus{1700000001500000000});
    service.upload_queued("docs", "a");
    service.upload_started("docs", "b");
    // "d" was never queued, so this one call yields both a queued and a started event, with the
    // same time.
    service.download_started("docs", "d");
    service.error_occurred("docs", "first");
    service.error_occurred("docs", "second");
    // The poll is reported ahead of the scan but listed after it, which shows that the order does
    // not follow the reports.
    service.poll_status("docs", PollerStatus{1700000002000000000});
    service.scan_status("docs", ScannerStatus{1700000001000000000});
    service.invite_created("docs", invite);
    service.invite_code_created("docs", invite, "1-a-b");
    service.grove_status(GroveStatus{1, 2, true});

    auto client = connect();
    ASSERT_EQ(client->messages.size(), 1u);
    auto id = invite.id;
    EXPECT_EQ(
        client->messages[0],
        R"({"events": [)"
        R"({"kind": "folder-added", "folder": "docs"}, )"
        R"({"kind": "upload-queued", "folder": "docs", "relpath": "b", "timestamp": 1700000000.25}, )"
        R"({"kind": "upload-started", "folder": "docs", "relpath": "b", "timestamp": 1700000000.75}, )"
        R"({"kind": "upload-queued", "folder": "docs", "relpath": "a", "timestamp": 1700000000.75}, )"
        R"({"folder": "docs", "relpath": "d", "timestamp": 1700000000.75, "kind": "download-queued"}, )"
        R"({"folder": "docs", "relpath": "d", "timestamp": 1700000000.75, "kind": "download-started"}, )"
        R"({"timestamp": 1700000000, "summary": "second", "folder": "docs", "kind": "error-occurred"}, )"
        R"({"timestamp": 1700000000, "summary": "first", "folder": "docs", "kind": "error-occurred"}, )"
        R"({"timestamp": 1700000001.0, "folder": "docs", "kind": "scan-completed"}, )"
        R"({"timestamp": 1700000002.0, "folder": "docs", "kind": "poll-completed"}, )"
        R"({"id": ")" + id + R"(", "participant-name": "bob", "mode": "read-write", "folder": "docs", "kind": "invite-created"}, )"
        R"({"id": ")" + id + R"(", "participant-name": "bob", "mode": "read-write", "folder": "docs", "code": "1-a-b", "kind": "invite-code-created"}, )"
        R"({"kind": "folder-added", "folder": null}, )"
        R"({"timestamp": 1700000000, "summary": "Grove unreachable", "folder": null, "kind": "error-occurred"}, )"
        R"({"kind": "folder-added", "folder": "photos"}, )"
        R"({"timestamp": 1700000001.5, "folder": "photos", "kind": "scan-completed"}, )"
        R"({"happy": false, "connected": 1, "desired": 2, "kind": "grove-connection-changed"})"
        "]}");
}

TEST_F(StatusServiceTest, queuing_twice_keeps_the_first_time_and_sends_once) {
    auto client = connect();
    service.upload_queued("docs", "a");
    // If the second call replaced the time, the upload would read 1700000002.25 instead of the
    // start time checked below.
    clock.advance(2);
    service.upload_queued("docs", "a");
    service.download_queued("docs", "a");
    service.download_queued("docs", "a");
    // One message for the upload and one for the download: the two are held apart even when folder
    // and path are the same.
    EXPECT_EQ(client->live().size(), 2u);
    auto state = service.full_state();
    // Index 0 is the folder-added event, so the folder's first entry is at 1.
    EXPECT_EQ(state[1]["kind"], "upload-queued");
    EXPECT_EQ(state[1]["timestamp"], start_time);
}

TEST_F(StatusServiceTest, starting_an_unqueued_download_queues_it_first) {
    auto client = connect();
    service.download_started("docs", "x");
    // The implied queueing goes out as a message of its own, not as a second event in the message
    // about the start.
    ASSERT_EQ(client->live().size(), 2u);
    EXPECT_EQ(json::parse(client->live()[0])["events"][0]["kind"], "download-queued");
    EXPECT_EQ(json::parse(client->live()[1])["events"][0]["kind"], "download-started");

    // Already queued: only the start is sent.
    service.download_queued("docs", "y");
    // Keeps the full state and drops the rest, so live() stays valid and counts only what follows.
    client->messages.resize(1);
    service.download_started("docs", "y");
    ASSERT_EQ(client->live().size(), 1u);
    EXPECT_EQ(json::parse(client->live()[0])["events"][0]["kind"], "download-started");
}

TEST_F(StatusServiceTest, keeps_the_thirty_newest_errors_newest_first) {
    for (int i = 1; i <= 31; ++i) {
        service.error_occurred("docs", "error " + std::to_string(i));
    }
    auto state = service.full_state();
    // One folder-added event, 30 errors and the grove event. Entry i holds error 32 - i, so index
    // 1 is error 31 and index 30 is error 2; error 1 has been pushed out.
    ASSERT_EQ(state.size(), 1u + 30u + 1u);
    EXPECT_EQ(state[1]["summary"], "error 31");
    EXPECT_EQ(state[30]["summary"], "error 2");
}

TEST_F(StatusServiceTest, an_unchanged_grove_status_sends_nothing) {
    auto client = connect();
    // A default status equals the one the service starts with, so even the first report counts as
    // unchanged.
    service.grove_status(GroveStatus{});
    EXPECT_TRUE(client->live().empty());
    // This differs from the default and is sent once; the equal report after it is not. Two of two
    // servers are connected, yet the status stays unhappy because its last member is false.
    service.grove_status(GroveStatus{2, 2, false});
    service.grove_status(GroveStatus{2, 2, false});
    ASSERT_EQ(client->live().size(), 1u);
    EXPECT_EQ(service.current_grove_status(), (GroveStatus{2, 2, false}));
    EXPECT_FALSE(service.current_grove_status().is_happy());
}

TEST_F(StatusServiceTest, a_folder_appears_only_once_something_is_held_for_it) {
    auto client = connect();
    service.folder_added("docs");
    // The announcement is sent, but it creates no state, so the folder is absent from the full
    // state until the scan below.
    EXPECT_EQ(client->live().size(), 1u);
    EXPECT_EQ(kinds_in_full_state(), (std::vector<std::string>{"grove-connection-changed"}));
    service.scan_status("docs", ScannerStatus{1700000000000000000});
    EXPECT_EQ(kinds_in_full_state(),
              (std::vector<std::string>{"folder-added", "scan-completed", "grove-connection-changed"}));
}

TEST_F(StatusServiceTest, a_gone_folder_is_announced_then_forgotten) {
    service.upload_queued("docs", "a");
    service.invite_created("docs", invite);
    // Connecting after the two reports puts them into the first message, so live() holds only what
    // the folder's departure causes.
    auto client = connect();
    service.folder_gone("docs");
    ASSERT_EQ(client->live().size(), 1u);
    EXPECT_EQ(client->live()[0], R"({"events": [{"kind": "folder-left", "folder": "docs"}]})");
    EXPECT_EQ(kinds_in_full_state(), (std::vector<std::string>{"grove-connection-changed"}));
    // Late reports about the folder's work do not bring it back.
    service.upload_finished("docs", "a");
    service.invite_cancelled("docs", invite);
    EXPECT_EQ(client->live().size(), 1u);
    EXPECT_EQ(kinds_in_full_state(), (std::vector<std::string>{"grove-connection-changed"}));
}

// Reports about entries that are not held change nothing, send nothing and do not fail; nor
// do they give an unknown folder any state.
TEST_F(StatusServiceTest, reports_about_entries_not_held_change_nothing) {
    service.upload_queued("docs", "held");
    service.invite_created("docs", invite);
    // Ends the invite, so the final reports below meet one that existed but is no longer held,
    // while `never_made` covers one that was never created.
    service.invite_succeeded("docs", invite);
    InviteSummary never_made{"00000000-0000-4000-8000-000000000000", "carol", "read-only"};
    auto client = connect();
    // Comparing the whole text catches any change, including a folder-added event for a folder
    // that should have stayed unknown.
    auto before = full_state_text();

    // "held" is queued in docs as an upload only, so finishing a download of that name must find
    // nothing. "elsewhere" has no state at all.
    std::vector<std::function<void()>> reports = {
        [&] { service.upload_started("docs", "other"); },
        [&] { service.upload_finished("docs", "other"); },
        [&] { service.download_finished("docs", "held"); },
        [&] { service.upload_started("elsewhere", "held"); },
        [&] { service.upload_finished("elsewhere", "held"); },
        [&] { service.download_finished("elsewhere", "held"); },
        [&] { service.invite_cancelled("docs", invite); },
        [&] { service.invite_succeeded("docs", invite); },
        [&] { service.invite_failed("docs", invite, "late"); },
        [&] { service.invite_rejected("docs", invite, "late"); },
        [&] { service.invite_welcomed("docs", never_made, json::object()); },
        [&] { service.invite_code_created("docs", never_made, "1-a-b"); },
        [&] { service.invite_versions("elsewhere", never_made, json::object()); },
        [&] { service.folder_gone("never-named"); },
    };
    for (std::size_t i = 0; i < reports.size(); ++i) {
        reports[i]();
        // The index is printed because the reports are plain functions with no name to show.
        EXPECT_EQ(full_state_text(), before) << "report " << i;
    }
    // folder_gone is announced even for a folder that has no state.
    EXPECT_EQ(client->live().size(), 1u);
}

TEST_F(StatusServiceTest, invites_are_held_from_creation_to_their_first_final_report) {
    service.invite_created("docs", invite);
    service.invite_welcomed("docs", invite, json{{"welcome", {{"motd", "hello"}}}});
    // Same id, different mode: the report must still find the held invite, so finding it cannot
    // depend on the mode.
    InviteSummary narrowed = invite;
    narrowed.participant_mode = "read-only";
    service.invite_versions("docs", narrowed, json{{"cedar-folder", {{"supported-messages", {"invite-v1"}}}}});
    EXPECT_EQ(kinds_in_full_state(),
              (std::vector<std::string>{"folder-added", "invite-created", "invite-welcomed",
                                        "invite-versions-received", "grove-connection-changed"}));
    // Later events describe the invite as last reported.
    EXPECT_EQ(service.full_state()[1]["mode"], "read-only");

    auto client = connect();
    // The first final report removes the invite, so the cancellation after it is silent and a
    // single message is sent.
    service.invite_failed("docs", invite, "Other side doesn't support 'invite-v1' messages");
    service.invite_cancelled("docs", invite);
    EXPECT_EQ(client->live().size(), 1u);
    EXPECT_EQ(kinds_in_full_state(), (std::vector<std::string>{"folder-added", "grove-connection-changed"}));
}

TEST_F(StatusServiceTest, nothing_is_buffered_for_clients_that_connect_later) {
    service.upload_queued("docs", "a");
    service.upload_finished("docs", "a");
    service.folder_added("music");
    auto client = connect();
    ASSERT_EQ(client->messages.size(), 1u);
    // docs stays listed though its one upload has finished, because a folder keeps its state when
    // its entries go. music is missing since it was only announced, at a time when nobody was
    // connected.
    EXPECT_EQ(kinds_in_full_state(), (std::vector<std::string>{"folder-added", "grove-connection-changed"}));
}

TEST_F(StatusServiceTest, a_failing_client_is_dropped_and_the_others_still_receive) {
    auto first = connect();
    auto second = connect();
    auto healthy = connect();
    // Set after connecting; otherwise the full state would already fail and the client would be
    // gone before the upload.
    first->failure = "connection reset";
    second->failure = "broken pipe";

    service.upload_queued("docs", "a");

    EXPECT_EQ(service.client_count(), 1u);
    // The first failure's report goes out to the clients that remain, where it meets the
    // second failure, whose report reaches the healthy client first; the event itself comes
    // last, and the second client, already dropped, is not tried (and reported) again.
    std::vector<std::string> summaries;
    for (const auto& message : healthy->live()) {
        auto event = json::parse(message)["events"][0];
        // Takes the summary where there is one and the kind otherwise, so a single list shows
        // errors and the upload in the order they arrived.
        summaries.push_back(event.value("summary", event["kind"].get<std::string>()));
        if (event["kind"] == "error-occurred") {
            // A failed send is reported for no folder, even though an event about docs set it off.
            EXPECT_TRUE(event["folder"].is_null());
        }
    }
    EXPECT_EQ(summaries, (std::vector<std::string>{"Failed to send status: broken pipe",
                                                   "Failed to send status: connection reset",
                                                   "upload-queued"}));

    service.upload_started("docs", "a");
    // The three messages above plus the start. The dropped clients are not tried again, so no
    // further error is sent.
    EXPECT_EQ(healthy->live().size(), 4u);
    EXPECT_EQ(first->messages.size(), 1u);  // the full state, before it failed
}

TEST_F(StatusServiceTest, a_client_that_cannot_take_the_full_state_is_dropped) {
    auto healthy = connect();
    auto client = std::make_shared<RecordingClient>();
    // Set before connecting, so that the very first send fails. connect() cannot be used here, as
    // it returns only after that send.
    client->failure = "closed";
    service.client_connected(client);
    EXPECT_EQ(service.client_count(), 1u);
    // The client that stays hears of the failure even though no report was being sent at the time.
    ASSERT_EQ(healthy->live().size(), 1u);
    EXPECT_EQ(json::parse(healthy->live()[0])["events"][0]["summary"], "Failed to send status: closed");
}

TEST_F(StatusServiceTest, disconnected_and_failed_clients_receive_nothing_more) {
    auto leaving = connect();
    auto failing = connect();
    auto staying = connect();
    // Both ways of losing a client are called twice, because the second call must be harmless for
    // a client that is already gone.
    service.client_disconnected(leaving.get());
    service.client_disconnected(leaving.get());
    service.client_send_failed(failing.get(), "write timed out");
    service.client_send_failed(failing.get(), "write timed out");
    service.folder_added("docs");

    EXPECT_EQ(leaving->messages.size(), 1u);
    EXPECT_EQ(failing->messages.size(), 1u);
    // One error and the folder-added event. The client that left in the ordinary way causes no
    // message, and the repeated failure is not reported again.
    ASSERT_EQ(staying->live().size(), 2u);
    EXPECT_EQ(json::parse(staying->live()[0])["events"][0]["summary"], "Failed to send status: write timed out");
}

TEST_F(StatusServiceTest, folder_status_reports_under_its_folder) {
    // Holds the folder name for its caller, so the reports below name only the file or the invite
    // and still come out under docs.
    FolderStatus folder("docs", service);
    folder.upload_queued("a");
    folder.download_queued("b");
    folder.invite_created(invite);
    auto client = connect();
    // This takes an exception where the service's own method takes text; the exception's message
    // becomes the event's reason.
    folder.invite_rejected(invite, std::make_exception_ptr(std::runtime_error("Failed to add 'bob' to collective")));
    folder.error_occurred("Invite of 'bob' failed: Failed to add 'bob' to collective");
    ASSERT_EQ(client->live().size(), 2u);
    auto rejected = json::parse(client->live()[0])["events"][0];
    EXPECT_EQ(rejected["folder"], "docs");
    EXPECT_EQ(rejected["reason"], "Failed to add 'bob' to collective");
    EXPECT_EQ(json::parse(client->live()[1])["events"][0]["folder"], "docs");
}

}  // namespace
}  // namespace cedar::status
