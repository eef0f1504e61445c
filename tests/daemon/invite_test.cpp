// Invites, both sides in one process: the inviter's manager and the invitee's accept_invite,
// each with its own real Magic Wormhole connection through the reference mailbox server on
// 127.0.0.1, against a real cedar-grove node and real configuration databases.
#include "daemon/cedar_folder_service.h"
#include "invites/accept_invite.h"
#include "invites/invite.h"
#include "invites/invite_manager.h"
#include "invites/invite_messages.h"

#include "async/cancelled.h"
#include "config/folder_config.h"
#include "snapshot/author.h"
#include "status/status_client.h"
#include "support/loop.h"
#include "support/node_suite.h"
#include "support/reference_peers.h"

#include "../config/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

namespace cedar::daemon {
namespace {

using cedar::testing::GroveProcess;
using cedar::testing::run;
using invites::accept_invite;
using invites::InMemoryInviteManager;
using invites::Invite;
using invites::invite_application_versions;
using invites::JoinRequest;
using invites::validate_versions;
using Json = nlohmann::ordered_json;

TEST(InviteVersions, only_a_peer_offering_invite_v1_messages_is_accepted) {
    struct Case {
        nlohmann::json versions;
        std::string refusal;  // empty: accepted
    };
    const std::string no_protocol = "Other side doesn't support 'cedar-folder' protocol";
    const std::string no_messages = "Other side doesn't support 'invite-v1' messages";
    // An absent or empty `cedar-folder` entry counts as no protocol. An entry with content but
    // without `invite-v1` among its supported messages gets the second refusal, whether the list
    // is missing or names just `invite-v2`.
    const std::vector<Case> cases = {
        {invite_application_versions(), ""},
        {nlohmann::json::object(), no_protocol},
        {{{"cedar-folder", nlohmann::json::object()}}, no_protocol},
        {{{"other-app", {{"supported-messages", {"invite-v1"}}}}}, no_protocol},
        {{{"cedar-folder", {{"something", 1}}}}, no_messages},
        {{{"cedar-folder", {{"supported-messages", {"invite-v2"}}}}}, no_messages},
    };
    for (const auto& c : cases) {
        if (c.refusal.empty()) {
            EXPECT_NO_THROW(validate_versions(c.versions)) << c.versions;
            continue;
        }
        try {
            validate_versions(c.versions);
            ADD_FAILURE() << "accepted " << c.versions;
        } catch (const std::invalid_argument& refused) {
            EXPECT_EQ(refused.what(), c.refusal) << c.versions;
        }
    }
}

// What the folder status was told about invites, one line per report.
struct InviteReports final : status::DiscardingStatus {
    void invite_created(const std::string&, const status::InviteSummary& i) override { add("created", i); }
    void invite_welcomed(const std::string&, const status::InviteSummary& i, const Json&) override {
        add("welcomed", i);
    }
    void invite_code_created(const std::string&, const status::InviteSummary& i, const std::string&) override {
        add("code-created", i);
    }
    void invite_versions(const std::string&, const status::InviteSummary& i, const Json&) override {
        add("versions", i);
    }
    void invite_succeeded(const std::string&, const status::InviteSummary& i) override { add("succeeded", i); }
    void invite_failed(const std::string&, const status::InviteSummary& i, const std::string& r) override {
        add("failed", i, r);
    }
    void invite_rejected(const std::string&, const status::InviteSummary& i, const std::string& r) override {
        add("rejected", i, r);
    }
    void invite_cancelled(const std::string&, const status::InviteSummary& i) override { add("cancelled", i); }
    // An error report carries no invite, so its line is the message alone. A failed invite
    // therefore leaves two lines, "failed ..." and then "error ...", and tests that look at the
    // last line see the error.
    void error_occurred(const status::OptionalFolder&, const std::string& message) override {
        lines.push_back("error " + message);
    }

    // Gives lines such as "created desk read-write", or with a reason "failed alice read-write:
    // Already have participant 'alice'". The mode is the one in the summary at the time of the
    // report, so it can differ between the lines of one invite.
    void add(const std::string& kind, const status::InviteSummary& invite, const std::string& reason = "") {
        lines.push_back(kind + " " + invite.participant_name + " " + invite.participant_mode +
                        (reason.empty() ? "" : ": " + reason));
    }
    std::vector<std::string> lines;
};

class invite_with_mailbox : public cedar::testing::NodeSuite<> {
protected:
    static void SetUpTestSuite() {
        // This function hides the base class's suite set-up, so the node has to be started here
        // and released in the matching tear-down, along with the mailbox server.
        start_node();
        mailbox_ = new wormhole::testing::MailboxServer();
    }
    static void TearDownTestSuite() {
        delete mailbox_;
        node_.reset();
    }

    void SetUp() override {
        for (auto name : {"inviter", "invitee", "invitee2", "shared", "shared2"}) {
            std::filesystem::create_directories(dir_ / name);
        }
        inviter_config_ =
            config::create_global_configuration(dir_ / "inviter-config", "tcp:0", node_->node_dir(), std::nullopt,
                                                std::nullopt, clock_);
        invitee_config_ =
            config::create_global_configuration(dir_ / "invitee-config", "tcp:0", node_->node_dir(), std::nullopt,
                                                std::nullopt, clock_);
        root_ = std::make_unique<CedarFolderService>(io_.get_executor(), clock_, *inviter_config_, log_);
        run(io_, root_->create_folder("Cedar", "alice", dir_ / "inviter", 60, std::nullopt));
        manager_ = std::make_shared<InMemoryInviteManager>(io_.get_executor(), root_->grove_client(),
                                                           status::FolderStatus("Cedar", reports_),
                                                           inviter_config_->get_cedar_folder("Cedar"), log_);
        run(io_, manager_->start());
    }

    void TearDown() override {
        // The manager uses the grid client that belongs to the service, so it is stopped first.
        run(io_, manager_->stop());
        run(io_, root_->stop());
    }

    std::shared_ptr<wormhole::Wormhole> connect(nlohmann::json versions = invite_application_versions()) {
        wormhole::WormholeOptions options;
        // Both ends must use the same application id and the same mailbox server, or a code made
        // by one would not lead to the other.
        options.appid = "cedar-folder/invites";
        options.relay_url = mailbox_->url();
        // Passing other versions lets a test play a peer that lacks the invite messages.
        options.versions = std::move(versions);
        return wormhole::create_wormhole(cedar::testing::tasks(io_), std::move(options));
    }

    void until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Restarting matters here too: an earlier `run` may have left the loop stopped. The 60
        // seconds are real time, because the exchange goes through a real server process while
        // `clock_` stands still.
        io_.restart();
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
            io_.run_one_for(std::chrono::milliseconds(50));
        }
    }

    // Makes an invite and runs until its code is known.
    std::shared_ptr<Invite> invite(const std::string& name, const std::string& mode = "read-write") {
        auto made = manager_->create_invite(name, mode, connect());
        auto code = cedar::testing::start(io_, made->await_code());
        until([&] { return code.done(); });
        // Rethrows a failure of the code wait, so a test that expects one cannot use this helper
        // and has to start the wait itself.
        code.result().get();
        return made;
    }

    async::Task<Json> join(const std::string& code, const std::string& folder, const std::filesystem::path& local,
                           bool read_only = false) {
        JoinRequest request{code, folder, "desk", local, 60, std::nullopt, read_only};
        // Started and not waited for: the invitee and the inviter answer each other on the same
        // loop, so the caller runs it until both are through.
        return cedar::testing::start(io_, accept_invite(*invitee_config_, request, root_->grove_client(), connect(),
                                                        log_));
    }

    // The collective's entries: name -> capability.
    std::map<std::string, grid::Capability> collective() {
        // Read through the inviter's configuration, so it shows what was really linked on the grid
        // and not what the invitee believes. The metadata of the entries is dropped.
        auto listing =
            run(io_, root_->grove_client().list_directory(inviter_config_->get_cedar_folder("Cedar")->collective_dircap()));
        std::map<std::string, grid::Capability> entries;
        for (const auto& [name, entry] : listing) entries.emplace(name, entry.first);
        return entries;
    }

    static wormhole::testing::MailboxServer* mailbox_;
    testing::TempDir dir_;
    asio::io_context io_;
    async::ManualClock clock_{io_, 1'700'000'000.0};
    std::ostringstream log_text_;
    log::PlainLog log_{log_text_, clock_};
    InviteReports reports_;
    // The configurations come before the service and the manager that use them, and so outlive
    // them on destruction.
    std::unique_ptr<config::GlobalConfigDatabase> inviter_config_;
    std::unique_ptr<config::GlobalConfigDatabase> invitee_config_;
    std::unique_ptr<CedarFolderService> root_;
    std::shared_ptr<InMemoryInviteManager> manager_;
};
wormhole::testing::MailboxServer* invite_with_mailbox::mailbox_ = nullptr;

TEST_F(invite_with_mailbox, a_read_write_invitee_is_linked_under_its_name_with_its_new_personal_directory) {
    auto made = invite("desk");
    ASSERT_TRUE(made->wormhole_code());
    EXPECT_EQ(manager_->list_invites().at(0)["wormhole-code"], *made->wormhole_code());

    auto joined = join(*made->wormhole_code(), "Cedar", dir_ / "invitee");
    auto done = cedar::testing::start(io_, made->await_done());
    // Three separate ends are awaited: the invitee has its acknowledgement, the inviter's waiter
    // is done, and the manager has no invite at work. Stopping at the first could check the list
    // and the reports too early.
    until([&] { return joined.done() && done.done() && manager_->running() == 0; });

    Json expected_ack = {{"kind", "join-folder-ack"}, {"protocol", "invite-v1"}, {"participant-name", "desk"},
                         {"success", true}};
    EXPECT_EQ(joined.result().get(), expected_ack);
    EXPECT_TRUE(made->is_accepted());
    auto listed = manager_->list_invites();
    ASSERT_EQ(listed.size(), 1u);
    // A used invite stays in the list, but its code is replaced by null.
    EXPECT_EQ(listed[0], Json({{"id", made->uuid()}, {"participant-name", "desk"}, {"consumed", true},
                               {"success", true}, {"wormhole-code", nullptr}}));

    auto folder = invitee_config_->get_cedar_folder("Cedar");
    // The invitee may write to its own personal directory but not to the collective, for which it
    // holds the read-only form. In the same way the inviter has linked the read-only form of the
    // personal directory, so neither side can write to the other's.
    ASSERT_TRUE(folder->upload_dircap());
    EXPECT_FALSE(folder->is_admin());
    EXPECT_EQ(folder->collective_dircap(), inviter_config_->get_cedar_folder("Cedar")->collective_dircap().to_readonly());
    auto entries = collective();
    ASSERT_TRUE(entries.count("desk"));
    EXPECT_EQ(entries.at("desk"), folder->upload_dircap()->to_readonly());

    // The whole list is compared, so a missing, repeated or reordered report fails the test.
    EXPECT_EQ(reports_.lines, (std::vector<std::string>{"created desk read-write", "welcomed desk read-write",
                                                        "code-created desk read-write", "versions desk read-write",
                                                        "succeeded desk read-write"}));
    EXPECT_NE(log_text_.str().find("Invite succeeded: "), std::string::npos);
}

TEST_F(invite_with_mailbox, a_read_only_invitee_gets_an_empty_immutable_directory_and_the_invite_turns_read_only) {
    auto made = invite("desk");
    // The invite was made read-write; the invitee alone asks for read-only, and the inviter's
    // record has to follow that.
    auto joined = join(*made->wormhole_code(), "Cedar", dir_ / "invitee", /*read_only=*/true);
    until([&] { return joined.done() && manager_->running() == 0; });
    EXPECT_EQ(joined.result().get()["success"], true);
    EXPECT_EQ(made->participant_mode(), "read-only");
    EXPECT_FALSE(invitee_config_->get_cedar_folder("Cedar")->upload_dircap());
    auto entry = collective().at("desk");
    // The name still gets an entry in the collective, but one that can never hold a snapshot: an
    // immutable directory with nothing in it.
    EXPECT_TRUE(entry.is_directory() && !entry.is_mutable_directory());
    EXPECT_TRUE(run(io_, root_->grove_client().list_directory(entry)).empty());
    EXPECT_EQ(reports_.lines.back(), "succeeded desk read-only");
}

TEST_F(invite_with_mailbox, inviting_an_existing_participant_fails_before_any_code) {
    // "alice" has been in the collective since the set-up. `create_invite` itself returns normally
    // and the refusal arrives through the wait for the code, which is why the `invite` helper is
    // not used.
    auto made = manager_->create_invite("alice", "read-write", connect());
    auto code = cedar::testing::start(io_, made->await_code());
    until([&] { return code.done() && manager_->running() == 0; });
    try {
        code.result().get();
        ADD_FAILURE() << "the code wait succeeded";
    } catch (const std::invalid_argument& refused) {
        EXPECT_STREQ(refused.what(), "Already have participant 'alice'");
    }
    EXPECT_FALSE(made->wormhole_code());
    // Neither "welcomed" nor "code-created" appears between the two states, so the name was
    // refused before a code was made.
    EXPECT_EQ(reports_.lines, (std::vector<std::string>{"created alice read-write",
                                                        "failed alice read-write: Already have participant 'alice'",
                                                        "error Invite of 'alice' failed: Already have participant 'alice'"}));
}

TEST_F(invite_with_mailbox, an_invite_fails_when_the_peer_offers_no_invite_v1_messages) {
    auto made = invite("desk");
    // A bare wormhole instead of `accept_invite`: it knows the protocol name but lists no
    // messages, which is enough to fail the version check.
    auto peer = connect({{"cedar-folder", {{"supported-messages", nlohmann::json::array()}}}});
    peer->set_code(*made->wormhole_code());
    auto done = cedar::testing::start(io_, made->await_done());
    until([&] { return done.done(); });
    try {
        // A mismatch of versions is thrown from the wait, unlike a rejection by the invitee, which
        // ends the wait normally.
        done.result().get();
        ADD_FAILURE() << "the invite succeeded";
    } catch (const std::invalid_argument& refused) {
        EXPECT_STREQ(refused.what(), "Other side doesn't support 'invite-v1' messages");
    }
    EXPECT_EQ(reports_.lines.back(), "error Invite of 'desk' failed: Other side doesn't support 'invite-v1' messages");
    EXPECT_FALSE(collective().count("desk"));
    // Nothing else owns this end of the connection, so the test closes it.
    run(io_, peer->close());
}

TEST_F(invite_with_mailbox, a_waiting_invite_can_be_cancelled_and_a_consumed_one_cannot) {
    auto cancelled = invite("desk");
    // The wait begins before the cancellation, to show that someone already waiting is woken with
    // `Cancelled`.
    auto done = cedar::testing::start(io_, cancelled->await_done());
    run(io_, manager_->cancel_invite(cancelled->uuid()));
    until([&] { return done.done() && manager_->running() == 0; });
    EXPECT_THROW(done.result().get(), async::Cancelled);
    // A cancelled invite is dropped from the list, whereas a consumed one remains. That is why a
    // second cancellation is answered with "doesn't exist" below, and cancelling the consumed one
    // with "cannot be canceled".
    EXPECT_EQ(manager_->list_invites(), Json::array());
    EXPECT_EQ(reports_.lines.back(), "cancelled desk read-write");

    auto refusal = [&](const std::string& id) {
        try {
            run(io_, manager_->cancel_invite(id));
        } catch (const std::invalid_argument& refused) {
            return std::string(refused.what());
        }
        // This text matches no expected refusal, so a cancellation that wrongly succeeds fails the
        // comparison.
        return std::string("no refusal");
    };
    EXPECT_EQ(refusal(cancelled->uuid()), fmt::format("Invite '{}' doesn't exist", cancelled->uuid()));

    // The cancelled invite has left nothing in the collective, so the same name can be invited
    // again.
    auto accepted = invite("desk");
    auto joined = join(*accepted->wormhole_code(), "Cedar", dir_ / "invitee");
    until([&] { return joined.done() && manager_->running() == 0; });
    EXPECT_EQ(refusal(accepted->uuid()), fmt::format("Invite '{}' cannot be canceled", accepted->uuid()));
    EXPECT_TRUE(accepted->is_accepted());
}

TEST_F(invite_with_mailbox, of_two_invites_for_one_name_the_second_to_link_sends_the_failure_acknowledgement) {
    auto first = invite("desk");
    // Both invites are made while "desk" is still free, so both get past the check for an existing
    // participant. The clash shows when the second one is to be linked.
    auto second = invite("desk");
    auto joined_first = join(*first->wormhole_code(), "Cedar", dir_ / "invitee");
    // One invite still at work is the second one, which is waiting for its peer; waiting for 0
    // here would time out.
    until([&] { return joined_first.done() && first->is_consumed() && manager_->running() == 1; });
    // Joined as "Other" because this configuration already has a folder "Cedar". With the same
    // name the invitee would refuse locally and the inviter would not get as far as linking.
    auto joined_second = join(*second->wormhole_code(), "Other", dir_ / "invitee2");
    until([&] { return joined_second.done() && manager_->running() == 0; });

    EXPECT_TRUE(first->is_accepted());
    EXPECT_FALSE(second->is_accepted());
    ASSERT_TRUE(second->reject_reason());
    // `rfind` with position 0 tests for a prefix; the rest of the reason is left open.
    EXPECT_EQ(second->reject_reason()->rfind("Failed to add 'desk' to collective: ", 0), 0u) << *second->reject_reason();
    // The inviter's refusal reaches the API as a refusal of its own, with the inviter's reason.
    try {
        joined_second.result().get();
        ADD_FAILURE() << "the second join succeeded";
    } catch (const config::APIError& refused) {
        EXPECT_EQ(refused.code(), 409);
        EXPECT_EQ(refused.reason(), "The inviter refused the join: " + *second->reject_reason());
    } catch (const std::exception& failed) {
        ADD_FAILURE() << "not an API refusal: " << failed.what();
    }
    // The folder the failed join had recorded is gone again, so the name can be used later.
    auto names = invitee_config_->list_cedar_folders();
    EXPECT_EQ(names, std::vector<std::string>{"Cedar"});
    // Counted rather than searched for, so that a rejection reported twice fails as well.
    EXPECT_EQ(std::count(reports_.lines.begin(), reports_.lines.end(), "rejected desk read-write: " + *second->reject_reason()), 1);
}

TEST_F(invite_with_mailbox, joining_into_a_folder_name_in_use_sends_the_reject_reply) {
    auto made = invite("desk");
    // Takes the name "Cedar" on the invitee's side before the join, so the folder cannot be
    // created there and the invitee has to send a rejection.
    invitee_config_->create_cedar_folder(config::FolderSettings{
        "Cedar", dir_ / "shared", snapshot::create_local_author("me"),
        inviter_config_->get_cedar_folder("Cedar")->collective_dircap().to_readonly(), std::nullopt, 60, std::nullopt});
    auto joined = join(*made->wormhole_code(), "Cedar", dir_ / "invitee");
    auto done = cedar::testing::start(io_, made->await_done());
    until([&] { return joined.done() && done.done() && manager_->running() == 0; });
    try {
        joined.result().get();
        ADD_FAILURE() << "the join succeeded";
    } catch (const config::APIError& refused) {
        EXPECT_EQ(refused.code(), 409);
    }
    // A rejection is a regular end of the exchange, so the wait does not throw. A caller has to
    // look at `is_accepted` or the reason to learn how it went.
    EXPECT_NO_THROW(done.result().get());
    EXPECT_FALSE(made->is_accepted());
    EXPECT_EQ(made->reject_reason(), "Failed to create folder locally");
    EXPECT_EQ(reports_.lines.back(), "error Invite of 'desk' failed: Failed to create folder locally");
}

TEST_F(invite_with_mailbox, accept_invite_refuses_a_poll_interval_of_zero_before_contacting_the_mailbox) {
    wormhole::WormholeOptions options;
    // Any attempt to reach the mailbox would fail with a different error, so getting the message
    // about the interval shows that the request is checked first.
    options.relay_url = wormhole::testing::unreachable_url();
    JoinRequest request{"1-two-words", "Cedar", "desk", dir_ / "invitee", 0, std::nullopt, false};
    try {
        run(io_, accept_invite(*invitee_config_, request, root_->grove_client(),
                               wormhole::create_wormhole(cedar::testing::tasks(io_), options), log_));
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& refused) {
        EXPECT_STREQ(refused.what(), "'poll-interval' must be a positive integer");
    }
}

// The invite events a status stream client is sent, in order, each with its full text.
struct StreamedInviteEvents final : status::IStatusClient {
    void send_text(std::string message) override {
        all += message;
        auto parsed = nlohmann::json::parse(message);
        for (const auto& event : parsed.at("events")) {
            auto kind = event.at("kind").get<std::string>();
            // Keeps the kinds that begin with "invite-"; other events sent to the same client are
            // left out, though their text stays in `all` for the failure output.
            if (kind.rfind("invite-", 0) == 0) {
                kinds.push_back(kind);
                // Added together with the kind, so that the same index in both lists means the
                // same event.
                texts.push_back(event.dump());
            }
        }
    }
    std::vector<std::string> kinds;
    std::vector<std::string> texts;
    std::string all;
};

TEST_F(invite_with_mailbox, the_status_stream_shows_an_invite_step_by_step_with_the_code_in_one_event_only) {
    // The service makes its own wormhole here instead of being given one by `connect`, so it has
    // to learn the address of the test's mailbox server from the configuration.
    inviter_config_->set_wormhole_uri(mailbox_->url());
    auto stream = std::make_shared<StreamedInviteEvents>();
    // Connected before the invite is made, or its first events would be missed.
    root_->status_service().client_connected(stream);
    // The set-up does not start the service, so the part that handles invites is started by itself
    // and stopped again at the end.
    run(io_, root_->folder_invites().start());
    auto made = run(io_, root_->invite_to_folder("Cedar", "desk", "read-write"));
    // The code is known as soon as `invite_to_folder` has returned, with no separate wait for it.
    ASSERT_TRUE(made->wormhole_code());
    auto code = *made->wormhole_code();
    auto joined = join(code, "Cedar", dir_ / "invitee");
    // `back` on an empty list is undefined, hence the check before it. The last event is awaited
    // as well as the join, because the invitee can finish before the event has been sent.
    until([&] { return joined.done() && !stream->kinds.empty() && stream->kinds.back() == "invite-succeeded"; });

    EXPECT_EQ(stream->kinds, (std::vector<std::string>{"invite-created", "invite-welcomed", "invite-code-created",
                                                       "invite-versions-received", "invite-succeeded"}))
        << stream->all;
    // The code admits whoever has it to the invite, so the text of every invite event is searched:
    // it must be in the code-created event and in none of the others, the final one included.
    for (std::size_t i = 0; i < stream->texts.size(); ++i) {
        bool shows_code = stream->texts[i].find(code) != std::string::npos;
        EXPECT_EQ(shows_code, stream->kinds[i] == "invite-code-created") << stream->texts[i];
    }
    // The client is named by its address, so this has to happen while `stream` still holds it.
    root_->status_service().client_disconnected(stream.get());
    run(io_, root_->folder_invites().stop());
}

}  // namespace
}  // namespace cedar::daemon
