// Pairing devices as users do it: `cedar-folder invite` on one device, `cedar-folder join` with
// the code on the other, each talking to its own `cedar-folder run` daemon. Everything is a real
// process: the daemons, the commands, a cedar-grove node and the reference Magic Wormhole
// mailbox server on 127.0.0.1. Test names say "invite" so that `ctest -R invite` runs them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/global_config.h"
#include "daemon_process.h"
#include "grid/capability.h"
#include "process.h"
#include "support/files.h"
#include "support/loop.h"
#include "support/node_suite.h"
#include "support/reference_peers.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// One device: its configuration, its daemon and its synchronised directory.
struct Device {
    // For "desk" the configuration is root/desk-config and the folder is root/desk. Only the
    // folder's directory is created here; the configuration is left to `init`.
    Device(const fs::path& root, const std::string& name) : config(root / (name + "-config")), local(root / name), daemon(config) {
        fs::create_directories(local);
    }
    // Must stay declared before `daemon`, which is constructed from this member.
    fs::path config;
    fs::path local;
    DaemonProcess daemon;
};

// Tests share one node and one mailbox server, but make their own devices below their own
// temporary directory. The usual path is device(), `add` on the inviter, invite(), which leaves a
// command waiting, then join() on the other device while that command still runs.
class invite_commands : public cedar::testing::NodeSuite<> {
protected:
    // Declaring this here hides a function of the same name in the base class, so the node has to
    // be started explicitly.
    static void SetUpTestSuite() {
        start_node();
        mailbox_ = new wormhole::testing::MailboxServer();
    }
    static void TearDownTestSuite() {
        delete mailbox_;
        node_.reset();
    }

    // A device with invites switched on and its daemon running.
    Device& device(const std::string& name) {
        // Devices are held by pointer so that growing the vector does not move them: a test keeps
        // its reference to the laptop while it adds the desk and the phone.
        devices_.push_back(std::make_unique<Device>(temp_.path(), name));
        auto& made = *devices_.back();
        auto init = cedar(made, {"init", "-l", "tcp:0", "-n", node_->node_dir().string(), "-m", mailbox_->url()});
        // Only recorded, since a function that returns a reference cannot use an ASSERT.
        EXPECT_EQ(init.status, 0) << init.out << init.err;
        // The order matters: `init` makes the configuration that is loaded here, and the daemon
        // starts only once the feature is on.
        config::load_global_configuration(made.config)->enable_feature("invites");
        made.daemon.start();
        return made;
    }

    ProcessResult cedar(const Device& on, std::vector<std::string> arguments) {
        // The option goes in front of the subcommand, so callers pass just the subcommand and its
        // arguments.
        arguments.insert(arguments.begin(), {"--config", on.config.string()});
        return run_process(cedar_folder_program(), arguments);
    }

    // `cedar-folder invite` left running (it waits for the invitee), with the code it printed.
    struct RunningInvite {
        std::unique_ptr<wormhole::testing::ChildProcess> process;
        // Empty if the command did not get as far as waiting within a minute, so tests check it
        // before they join.
        std::string code;
    };
    RunningInvite invite(const Device& on, const std::string& name, std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {cedar_folder_program().string(), "--config", on.config.string(), "invite",
                                         "--folder", "Cedar"};
        argv.insert(argv.end(), options.begin(), options.end());
        // The participant's name is a positional argument and comes after any options.
        argv.push_back(name);
        RunningInvite running{std::make_unique<wormhole::testing::ChildProcess>(argv), ""};
        const std::string marker = "Secret invite code: ";
        // The code is read only once the command has reported that it is waiting. If the output
        // begins "Secret invite code: 7-a-b" and a newline, the marker ends at 20, the newline is
        // at 25, and the 5 characters between them are the code.
        if (running.process->wait_for_output("to accept...", 60s)) {
            auto output = running.process->output();
            auto at = output.find(marker) + marker.size();
            running.code = output.substr(at, output.find('\n', at) - at);
        }
        return running;
    }

    // The author is "desk" whichever device joins. The participant's name comes from the invite
    // instead, which is why a phone using this still reports that it joined as 'phone'.
    ProcessResult join(const Device& on, const std::string& code, std::vector<std::string> options = {}) {
        std::vector<std::string> arguments = {"join", code, on.local.string(), "--name", "Cedar", "--author", "desk",
                                              "--poll-interval", "1"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return cedar(on, arguments);
    }

    // Scans `from`, polls `to`, until `done` holds (a minute at most).
    bool sync_until(Device& from, Device& to, const std::function<bool()>& done) {
        // `done` is checked after a full round of scan and poll, so even a condition that holds
        // from the start costs one round. The deadline is looked at only between rounds and does
        // not cut short a call in progress.
        asio::io_context io;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto sender = from.daemon.client(io);
            auto receiver = to.daemon.client(io);
            run(io, sender.scan_folder_local("Cedar"));
            run(io, receiver.poll_folder_remote("Cedar"));
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    Json participants(Device& on) {
        asio::io_context io;
        auto client = on.daemon.client(io);
        return run(io, client.list_participants("Cedar"));
    }

    // Created and deleted by the suite's static set-up and tear-down, so it outlives each single
    // test.
    static wormhole::testing::MailboxServer* mailbox_;
    TempDir temp_;
    // Declared after temp_ and therefore destroyed before it, so the daemons go while their
    // directories still exist.
    std::vector<std::unique_ptr<Device>> devices_;
};
wormhole::testing::MailboxServer* invite_commands::mailbox_ = nullptr;

TEST_F(invite_commands, a_read_write_invitee_joins_and_files_then_sync_both_ways) {
    auto& laptop = device("laptop");
    auto& desk = device("desk");
    auto added = cedar(laptop, {"add", "-n", "Cedar", "-A", "laptop", laptop.local.string()});
    ASSERT_EQ(added.status, 0) << added.out << added.err;

    auto inviting = invite(laptop, "desk");
    // An ASSERT, because joining with an empty code would only hide the real failure; the
    // command's output is shown instead.
    ASSERT_FALSE(inviting.code.empty()) << inviting.process->output();
    auto joined = join(desk, inviting.code);
    EXPECT_EQ(joined.out, "Successfully joined as 'desk'\n") << joined.err;
    EXPECT_EQ(joined.status, 0);
    // The inviting command has been waiting since before the join, and ends with 0 only when the
    // invitee has been added.
    EXPECT_EQ(inviting.process->wait_for_exit(60s), 0) << inviting.process->output();
    EXPECT_NE(inviting.process->output().find("Successfully added as 'desk'"), std::string::npos);

    auto members = participants(laptop);
    ASSERT_TRUE(members.contains("desk")) << members;
    // Both devices must hold the same entry for the new participant, not merely an entry of the
    // same name.
    EXPECT_EQ(members["desk"], participants(desk)["desk"]);
    // The code is a secret, so the daemon must not write it to its log.
    EXPECT_EQ(laptop.daemon.log().find(inviting.code), std::string::npos);

    write_file_text(laptop.local / "from-laptop.txt", "hello desk");
    EXPECT_TRUE(sync_until(laptop, desk, [&] { return content_of(desk.local / "from-laptop.txt") == "hello desk"; }));
    write_file_text(desk.local / "from-desk.txt", "hello laptop");
    // The roles are swapped: the desk now scans and the laptop polls, which shows that the invitee
    // can write too.
    EXPECT_TRUE(sync_until(desk, laptop, [&] { return content_of(laptop.local / "from-desk.txt") == "hello laptop"; }));
}

TEST_F(invite_commands, an_invite_to_an_existing_participant_or_a_wrong_code_fails_with_status_1) {
    auto& laptop = device("laptop");
    auto& desk = device("desk");
    ASSERT_EQ(cedar(laptop, {"add", "-n", "Cedar", "-A", "laptop", laptop.local.string()}).status, 0);

    // The folder was added with the author "laptop", so that name is already taken by its own
    // first participant.
    auto existing = cedar(laptop, {"invite", "--folder", "Cedar", "laptop"});
    EXPECT_EQ(existing.err, "Error: Cedar Folder HTTP API reported error 400: Already have participant 'laptop'\n");
    EXPECT_EQ(existing.status, 1);

    auto inviting = invite(laptop, "desk");
    ASSERT_FALSE(inviting.code.empty()) << inviting.process->output();
    // The nameplate is the part before the first dash: "7" for "7-a-b". Keeping it while changing
    // the words lets both sides meet at the mailbox, so that the failure comes from the wrong
    // secret.
    auto nameplate = inviting.code.substr(0, inviting.code.find('-'));
    auto wrong = join(desk, nameplate + "-wrong-words");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("502: Failed to establish Magic Wormhole: "), std::string::npos) << wrong.err;
    // The error must not repeat the code that was tried.
    EXPECT_EQ(wrong.err.find(nameplate + "-wrong-words"), std::string::npos);
    // A wrong guess uses up the invite: the inviter's command fails as well instead of waiting for
    // another try.
    EXPECT_EQ(inviting.process->wait_for_exit(60s), 1) << inviting.process->output();
    EXPECT_NE(inviting.process->output().find("Error: "), std::string::npos);

    // A peer of another application (the reference client) offers no "invite-v1" messages.
    auto other = invite(laptop, "desk");
    ASSERT_FALSE(other.code.empty()) << other.process->output();
    // The client gets the application id and the correct code, so the two can meet and agree on a
    // key. What is left to fail is the exchange of messages. It has to stay alive while the
    // inviter's exit is awaited.
    wormhole::testing::ChildProcess peer(wormhole::testing::wormhole_cli(
        mailbox_->url(), {"--appid", "cedar-folder/invites", "receive", "--only-text", other.code}));
    EXPECT_EQ(other.process->wait_for_exit(60s), 1) << other.process->output();
    EXPECT_NE(other.process->output().find("Error: "), std::string::npos);
    EXPECT_EQ(laptop.daemon.log().find(other.code), std::string::npos);
}

TEST_F(invite_commands, a_cancelled_invite_ends_the_waiting_command_and_leaves_the_list) {
    auto& laptop = device("laptop");
    ASSERT_EQ(cedar(laptop, {"add", "-n", "Cedar", "-A", "laptop", laptop.local.string()}).status, 0);
    asio::io_context io;
    auto client = laptop.daemon.client(io);

    auto inviting = invite(laptop, "desk", {"--mode", "read-only"});
    ASSERT_FALSE(inviting.code.empty()) << inviting.process->output();
    auto listed = run(io, client.list_invites("Cedar"));
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["wormhole-code"], inviting.code);
    // Cancelling goes through the API while the command is still waiting, and the command must
    // then end by itself with status 1.
    EXPECT_EQ(run(io, client.cancel_invite("Cedar", listed[0]["id"].get<std::string>())), Json::object());
    EXPECT_EQ(inviting.process->wait_for_exit(60s), 1);
    EXPECT_NE(inviting.process->output().find("Error: cancelled"), std::string::npos) << inviting.process->output();
    EXPECT_EQ(run(io, client.list_invites("Cedar")), Json::array());

    // A user who stops the waiting command leaves the invite to the daemon, where it can be
    // cancelled later.
    auto stopped = invite(laptop, "desk");
    ASSERT_FALSE(stopped.code.empty());
    // This kills the command, not the daemon that holds the invite.
    stopped.process->kill();
    listed = run(io, client.list_invites("Cedar"));
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["wormhole-code"], stopped.code);
    run(io, client.cancel_invite("Cedar", listed[0]["id"].get<std::string>()));
    try {
        // `listed` is the copy fetched before the first cancellation, so it still has the
        // identifier of an invite that is now gone. The next line is reached only if the daemon
        // accepts it a second time.
        run(io, client.cancel_invite("Cedar", listed[0]["id"].get<std::string>()));
        ADD_FAILURE() << "cancelled twice";
    } catch (const cli::CedarFolderApiError& refused) {
        EXPECT_EQ(refused.code, 400u);
        EXPECT_EQ(refused.reason, fmt::format("Invite '{}' doesn't exist", listed[0]["id"].get<std::string>()));
    }
}

TEST_F(invite_commands, a_join_into_a_folder_name_in_use_or_an_unreachable_mailbox_fails_with_status_1) {
    auto& laptop = device("laptop");
    auto& desk = device("desk");
    ASSERT_EQ(cedar(laptop, {"add", "-n", "Cedar", "-A", "laptop", laptop.local.string()}).status, 0);
    // The desk's own folder uses a different directory from the one join() passes, so the clash is
    // about the name "Cedar" alone.
    fs::create_directories(temp_ / "desk-own");
    ASSERT_EQ(cedar(desk, {"add", "-n", "Cedar", "-A", "desk", (temp_ / "desk-own").string()}).status, 0);

    auto inviting = invite(laptop, "desk");
    ASSERT_FALSE(inviting.code.empty()) << inviting.process->output();
    auto refused = join(desk, inviting.code);
    EXPECT_EQ(refused.err, "Error: Cedar Folder HTTP API reported error 409: Already have a cedar-folder named 'Cedar'\n");
    EXPECT_EQ(refused.status, 1);
    // The refusal happens on the joining device, yet the inviter has to learn of it and stop
    // waiting.
    EXPECT_EQ(inviting.process->wait_for_exit(60s), 1);
    EXPECT_NE(inviting.process->output().find(
                  "Error: Wormhole failed or other side declined: Failed to create folder locally"),
              std::string::npos)
        << inviting.process->output();

    auto config = config::load_global_configuration(laptop.config);
    // The daemon is not restarted, so the error expected below also shows that it uses the mailbox
    // address configured at the time of the invite.
    config->set_wormhole_uri(wormhole::testing::unreachable_url());
    auto unreachable = cedar(laptop, {"invite", "--folder", "Cedar", "desk"});
    // rfind with position 0 can match only at the start, so this is a prefix test; the text after
    // it depends on how the connection failed.
    EXPECT_EQ(unreachable.err.rfind("Error: Cedar Folder HTTP API reported error 502: Failed to establish Magic Wormhole: ", 0),
              0u)
        << unreachable.err;
    EXPECT_EQ(unreachable.status, 1);
}

TEST_F(invite_commands, read_only_invitees_get_an_empty_immutable_entry_receive_changes_and_send_none) {
    auto& laptop = device("laptop");
    auto& phone = device("phone");
    auto& tablet = device("tablet");
    ASSERT_EQ(cedar(laptop, {"add", "-n", "Cedar", "-A", "laptop", laptop.local.string()}).status, 0);

    // One joins a read-write invite read-only; the other is invited read-only.
    auto to_phone = invite(laptop, "phone");
    ASSERT_FALSE(to_phone.code.empty());
    // The invite itself was read-write; the invitee's own option is enough to make it read-only.
    EXPECT_EQ(join(phone, to_phone.code, {"--read-only"}).out, "Successfully joined as 'phone'\n");
    auto to_tablet = invite(laptop, "tablet", {"--mode", "read-only"});
    ASSERT_FALSE(to_tablet.code.empty());
    EXPECT_EQ(join(tablet, to_tablet.code).out, "Successfully joined as 'tablet'\n");
    EXPECT_EQ(to_phone.process->wait_for_exit(60s), 0);
    EXPECT_EQ(to_tablet.process->wait_for_exit(60s), 0);

    auto members = participants(laptop);
    for (const auto* name : {"phone", "tablet"}) {
        ASSERT_TRUE(members.contains(name)) << members;
        // The entry must be a directory that cannot be changed, so the participant has nowhere to
        // publish files of its own.
        auto entry = grid::Capability::from_string(members[name]["personal_dmd"].get<std::string>());
        EXPECT_TRUE(entry.is_directory() && !entry.is_mutable_directory()) << name;
    }

    write_file_text(laptop.local / "news.txt", "for everyone");
    EXPECT_TRUE(sync_until(laptop, phone, [&] { return content_of(phone.local / "news.txt") == "for everyone"; }));
    EXPECT_TRUE(sync_until(laptop, tablet, [&] { return content_of(tablet.local / "news.txt") == "for everyone"; }));

    write_file_text(phone.local / "mine.txt", "stays here");
    write_file_text(tablet.local / "mine.txt", "stays here");
    // That a file does not arrive cannot be waited for, so a fixed number of rounds is run. The
    // condition is true at once, which makes each call exactly one scan of the reader and one poll
    // of the laptop.
    for (int round = 0; round < 3; ++round) {
        sync_until(phone, laptop, [] { return true; });
        sync_until(tablet, laptop, [] { return true; });
    }
    EXPECT_FALSE(fs::exists(laptop.local / "mine.txt"));
}

TEST_F(invite_commands, the_invite_routes_check_their_bodies_with_the_feature_switched_off) {
    auto& laptop = device("laptop");
    ASSERT_EQ(cedar(laptop, {"add", "-n", "Cedar", "-A", "laptop", laptop.local.string()}).status, 0);
    // The daemon was started with the feature on and keeps running; the routes must still answer
    // after this change.
    config::load_global_configuration(laptop.config)->disable_feature("invites");
    auto token = config::load_global_configuration(laptop.config)->api_token();
    // Something that exists without being a directory, so that the join route has to check the
    // kind of path and not just its presence.
    write_file_text(temp_ / "a-file", "not a directory");

    struct Case {
        std::string method;
        std::string target;
        std::string body;
        unsigned status;
        std::string answer;
    };
    const std::string folder = "/experimental/cedar-folder/Cedar";
    // Unexpected keys are refused as well as missing ones. The join with "." names a directory
    // that does exist, and is refused for being relative. Answers are compared as whole strings,
    // so spacing and key order count.
    const std::vector<Case> cases = {
        {"GET", folder + "/invites", "", 201, "[]"},
        {"POST", folder + "/invite", R"({"participant-name": "desk", "mode": "read-write", "note": "x"})", 400,
         R"({"reason": "Body must be {\"participant-name\": \"...\", \"mode\": \"read-write\"}"})"},
        {"POST", folder + "/invite-wait", R"({"id": "1", "other": 2})", 400,
         R"({"reason": "Body must be {\"id\": \"...\"}"})"},
        {"POST", folder + "/invite-cancel", R"({"id": "nope"})", 400, R"({"reason": "Invite 'nope' doesn't exist"})"},
        {"POST", folder + "/join",
         R"({"invite-code": "1-a-b", "local-directory": "/", "author": "me", "poll-interval": 60, "name": "x"})", 400,
         R"({"reason": "Missing keys: scan-interval"})"},
        {"POST", folder + "/join",
         fmt::format(R"({{"invite-code": "1-a-b", "local-directory": {}, "author": "me", "poll-interval": 60, )"
                     R"("scan-interval": 60}})",
                     nlohmann::json((temp_ / "a-file").string()).dump()),
         400, fmt::format(R"({{"reason": "No directory '{}'"}})", (temp_ / "a-file").string())},
        {"POST", folder + "/join",
         R"({"invite-code": "1-a-b", "local-directory": ".", "author": "me", "poll-interval": 60, "scan-interval": 60})",
         400, R"({"reason": "No directory '.'"})"},
        {"GET", "/experimental/cedar-folder/None/invites", "", 404, R"({"reason": "No such cedar-folder 'None'"})"},
    };
    asio::io_context io;
    auto client = laptop.daemon.client(io);
    for (const auto& c : cases) {
        // Requests are sent directly because the client's own methods would not produce these
        // malformed bodies, and the status and body of a refusal are needed here.
        auto answer = run(io, cli::authorized_request(client.http_client(), token, c.method, c.target, c.body));
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << c.body;
        EXPECT_EQ(answer.body, c.answer) << c.method << " " << c.target << " " << c.body;
    }
}

TEST_F(invite_commands, of_two_invites_racing_for_one_name_the_second_gets_the_failure_acknowledgement) {
    auto& laptop = device("laptop");
    auto& desk = device("desk");
    auto& phone = device("phone");
    ASSERT_EQ(cedar(laptop, {"add", "-n", "Cedar", "-A", "laptop", laptop.local.string()}).status, 0);

    // Both invites are opened before anyone joins, while "desk" is not yet a participant, so
    // neither is refused at this stage. The order of the two joins below decides which one wins.
    auto first = invite(laptop, "desk");
    auto second = invite(laptop, "desk");
    ASSERT_FALSE(first.code.empty() || second.code.empty());
    EXPECT_EQ(join(desk, first.code).status, 0);
    auto late = join(phone, second.code);
    EXPECT_EQ(late.status, 1);
    // The conflict is found by the inviter when it tries to add the name, and its reason travels
    // back through the wormhole to the phone's command.
    EXPECT_EQ(late.err.rfind("Error: Cedar Folder HTTP API reported error 409: The inviter refused the join: "
                             "Failed to add 'desk' to collective: ",
                             0),
              0u)
        << late.err;
    EXPECT_EQ(first.process->wait_for_exit(60s), 0);
    // Each waiting command reports its own invite: the first succeeded, and the second fails with
    // the reason the phone was given.
    EXPECT_EQ(second.process->wait_for_exit(60s), 1);
    EXPECT_NE(second.process->output().find(
                  "Error: Wormhole failed or other side declined: Failed to add 'desk' to collective: "),
              std::string::npos)
        << second.process->output();
    // The refused device keeps no half-joined folder.
    asio::io_context io;
    auto client = phone.daemon.client(io);
    EXPECT_EQ(run(io, client.list_folders(false)), Json::object());
}

}  // namespace
}  // namespace cedar::testing
