// The wormhole state machine against an in-memory mailbox that behaves like the real server
// (acks, echoes to the sender, replay on open), so that ordering, duplicates, moods and the
// close sequence can be checked frame by frame.
#include "wormhole/error.h"
#include "wormhole/session.h"

#include <gtest/gtest.h>

namespace cedar::wormhole {
namespace {

using nlohmann::json;

// Plays the server synchronously, without sockets or a loop. Sessions queue commands, pump()
// carries them to handle(), and replies go straight into receive(). Clients are known by the index
// connect() returns, and the sessions are held by raw pointer, so they must outlive any use of the
// mailbox.
class FakeMailbox {
public:
    // Messages matching `hold` are stored but not delivered until release_held().
    std::function<bool(const json& message)> hold = [](const json&) { return false; };
    // Commands of these types are answered with an error instead.
    std::set<std::string> refuse;
    // Kept in order of arrival, refused commands included, since handle() records before it
    // decides.
    std::vector<json> commands;  // every command received, with "from" added

    std::size_t connect(Session& session, json welcome = json::object()) {
        clients_.push_back({&session, "", false});
        // The welcome goes in at once, without a pump(). Whatever the session queues in response
        // stays there until the next pump().
        session.receive(json{{"type", "welcome"}, {"welcome", welcome}, {"server_tx", 1.0}}.dump());
        return clients_.size() - 1;
    }

    void pump() {
        // Handling one client's command can give another client something to send, even one
        // already passed in this round. Rounds therefore repeat until a whole pass moves nothing.
        for (bool moved = true; moved;) {
            moved = false;
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                while (clients_[i].session->has_outbound()) {
                    moved = true;
                    handle(i, json::parse(clients_[i].session->take_outbound()));
                }
            }
        }
    }

    void release_held() {
        // Emptying held_ first keeps it free for the pump() below, where a new message that still
        // matches `hold` is held again.
        for (auto& message : std::exchange(held_, {})) {
            broadcast(message);
        }
        pump();
    }

    // What a reconnecting client sees after a new open: the whole mailbox again.
    void replay_to(std::size_t client) {
        // Receiving only queues output in the session, and handle() runs only from pump(), so
        // stored_ cannot grow while this loop walks it.
        for (const auto& message : stored_) {
            send(client, message);
        }
        pump();
    }

    std::vector<json> sent_by(std::size_t client, const std::string& type) const {
        std::vector<json> found;
        for (const auto& command : commands) {
            if (command["from"] == client && command["type"] == type) found.push_back(command);
        }
        return found;
    }

private:
    struct Client {
        Session* session;
        // Empty until the client's bind command; afterwards it marks the messages this client
        // adds.
        std::string side;
        bool open = false;
    };

    // The frame is taken by value because a transmit time is added to it; the stored message stays
    // without one.
    void send(std::size_t client, json frame) {
        frame["server_tx"] = 2.0;
        clients_[client].session->receive(frame.dump());
    }

    void broadcast(const json& message) {
        // The sender is not skipped, so each open client also gets the echo of its own message.
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            if (clients_[i].open) send(i, message);
        }
    }

    void handle(std::size_t from, json command) {
        // Added before the command is logged, since sent_by() filters on it.
        command["from"] = from;
        commands.push_back(command);
        const std::string type = command["type"];
        // The acknowledgement comes before any other reply, and refused commands get one too.
        send(from, {{"type", "ack"}, {"id", command["id"]}});
        // Returns before any state changes: a refused open leaves the client closed, and a refused
        // add stores nothing.
        if (refuse.count(type)) {
            send(from, {{"type", "error"}, {"error", "crowded"}, {"orig", command}});
            return;
        }
        auto& client = clients_[from];
        if (type == "bind") {
            client.side = command["side"];
        } else if (type == "allocate") {
            // The number is fixed, so an allocated code starts with "4-" and the claim that
            // follows leads to mailbox "mb4".
            send(from, {{"type", "allocated"}, {"nameplate", "4"}});
        } else if (type == "claim") {
            send(from, {{"type", "claimed"}, {"mailbox", "mb" + command["nameplate"].get<std::string>()}});
        } else if (type == "open") {
            client.open = true;
            // Held messages are in stored_ as well, so opening delivers them despite `hold`.
            // Holding works only towards clients that opened before the message was added.
            for (const auto& message : stored_) send(from, message);
        } else if (type == "add") {
            json message = {{"type", "message"}, {"side", client.side}, {"phase", command["phase"]},
                            {"body", command["body"]}, {"id", command["id"]}, {"server_rx", 1.5}};
            stored_.push_back(message);
            if (hold(message)) {
                held_.push_back(message);
            } else {
                broadcast(message);
            }
        } else if (type == "release") {
            send(from, {{"type", "released"}});
        } else if (type == "close") {
            client.open = false;
            send(from, {{"type", "closed"}});
        }
    }

    std::vector<Client> clients_;
    // One list serves all clients, whatever mailbox name they opened, and closing does not clear
    // it.
    std::vector<json> stored_;
    std::vector<json> held_;
};

std::vector<std::string> drain(Session& session) {
    std::vector<std::string> messages;
    while (auto message = session.take_message()) messages.push_back(*message);
    return messages;
}

// Callers check failure() first, because rethrowing a null pointer is undefined. An exception
// other than WormholeError escapes and fails the test.
std::string failure_text(const Session& session) {
    try {
        std::rethrow_exception(session.failure());
    } catch (const WormholeError& e) {
        return e.what();
    }
}

// The order of members matters: the mailbox and both sessions must exist before ia and ib are
// initialised by connecting them, which gives a index 0 and b index 1.
struct WormholeSessionPair : ::testing::Test {
    FakeMailbox mailbox;
    Session a{"example.com/app", "aaaaaaaaaa", {{"app", {"v", 1}}}};
    Session b{"example.com/app", "bbbbbbbbbb", {{"app", {"v", 2}}}};
    std::size_t ia = mailbox.connect(a);
    std::size_t ib = mailbox.connect(b);

    void meet(const std::string& code_for_b = "") {
        a.allocate_code();
        // The code exists only after the server's allocated reply, so this pump must come before b
        // can be given it.
        mailbox.pump();
        // A failed ASSERT leaves only meet(), not the test that called it, but it does keep the
        // empty optional from being dereferenced.
        ASSERT_TRUE(a.code());
        b.set_code(code_for_b.empty() ? *a.code() : code_for_b);
        mailbox.pump();
    }
};

TEST_F(WormholeSessionPair, peers_agree_on_a_key_exchange_versions_and_messages_in_order_then_close_happy) {
    a.send_message("early one");  // before any peer is there: held back until verified
    a.send_message("early two");
    meet();
    EXPECT_EQ(a.code()->substr(0, 2), "4-");
    EXPECT_EQ(b.code(), a.code());
    EXPECT_EQ(a.peer_versions(), (json{{"app", {"v", 2}}}));
    EXPECT_EQ(b.peer_versions(), (json{{"app", {"v", 1}}}));
    ASSERT_TRUE(a.verifier());
    EXPECT_EQ(a.verifier(), b.verifier());
    EXPECT_EQ(drain(b), (std::vector<std::string>{"early one", "early two"}));

    b.send_message("reply");
    // The explicit length is needed because the text begins with a zero byte: 1 + 6 letters + 1
    // makes 8. The last byte is not valid UTF-8, so this also shows that messages are carried as
    // plain bytes.
    a.send_message(std::string("\0binary\xff", 8));
    mailbox.pump();
    EXPECT_EQ(drain(a), (std::vector<std::string>{"reply"}));
    EXPECT_EQ(drain(b), (std::vector<std::string>{std::string("\0binary\xff", 8)}));

    // Application phases are numbered per sender from 0; each side released the nameplate once.
    std::vector<std::string> phases;
    for (const auto& add : mailbox.sent_by(ia, "add")) phases.push_back(add["phase"]);
    // Key exchange and versions come first although "early one" was sent before them; the three
    // messages from a then take 0, 1 and 2.
    EXPECT_EQ(phases, (std::vector<std::string>{"pake", "version", "0", "1", "2"}));
    EXPECT_EQ(mailbox.sent_by(ia, "release").size(), 1u);
    EXPECT_EQ(mailbox.sent_by(ib, "release").size(), 1u);

    // close() only queues the closing commands; finished() becomes true once pump() has brought
    // the server's replies.
    a.close();
    b.close();
    mailbox.pump();
    EXPECT_TRUE(a.finished());
    EXPECT_TRUE(b.finished());
    EXPECT_EQ(mailbox.sent_by(ia, "close").at(0)["mood"], "happy");
    EXPECT_EQ(mailbox.sent_by(ib, "close").at(0)["mood"], "happy");
    EXPECT_FALSE(a.failure());
    EXPECT_THROW(a.send_message("late"), WormholeError);
}

TEST_F(WormholeSessionPair, messages_arriving_out_of_order_or_twice_are_delivered_in_order_once) {
    // The side is checked too, since both senders number their phases from "0". meet() opens both
    // mailboxes before b sends, so no replay on open slips the held message through.
    mailbox.hold = [&](const json& message) { return message["side"] == "bbbbbbbbbb" && message["phase"] == "0"; };
    meet();
    b.send_message("first");
    b.send_message("second");
    b.send_message("third");
    mailbox.pump();
    EXPECT_TRUE(drain(a).empty());  // "1" and "2" wait for "0"
    mailbox.release_held();
    EXPECT_EQ(drain(a), (std::vector<std::string>{"first", "second", "third"}));

    // A reconnect replays the whole mailbox, our own echoes included: nothing new, no failure.
    mailbox.replay_to(ia);
    EXPECT_TRUE(drain(a).empty());
    EXPECT_FALSE(a.failure());
    EXPECT_EQ(a.peer_versions(), (json{{"app", {"v", 2}}}));
}

TEST_F(WormholeSessionPair, a_wrong_code_fails_both_sides_as_scary) {
    a.allocate_code();
    mailbox.pump();
    // The appended letter leaves nameplate "4" intact, so both sides share a mailbox but derive
    // different keys.
    b.set_code(*a.code() + "x");
    mailbox.pump();
    for (auto* side : {&a, &b}) {
        ASSERT_TRUE(side->failure());
        EXPECT_NE(failure_text(*side).find("Key confirmation failed"), std::string::npos);
        EXPECT_EQ(side->mood(), Mood::scary);
        // The test does not call close(): the failure itself starts the closing sequence, and
        // pump() completes it.
        EXPECT_TRUE(side->finished());
        EXPECT_FALSE(side->peer_versions());
    }
    EXPECT_EQ(mailbox.sent_by(ia, "close").at(0)["mood"], "scary");
    EXPECT_EQ(mailbox.sent_by(ib, "close").at(0)["mood"], "scary");
}

TEST_F(WormholeSessionPair, malformed_peer_bodies_fail_as_scary) {
    struct Case {
        std::string phase;
        std::string body;
        std::string text;
    };
    // The bodies fail one stage later each time: not hex at all, then hex of JSON without the
    // expected key, then a key whose value is no valid SPAKE2 message.
    for (const auto& c : std::vector<Case>{
             {"pake", "zz", "not hex"},
             {"pake", to_hex(to_bytes(R"({"other": 1})")), "no 'pake_v1'"},
             {"pake", to_hex(to_bytes(R"({"pake_v1": "53ff"})")), "symmetric SPAKE2"},
         }) {
        FakeMailbox server;
        Session s{"example.com/app", "cccccccccc", json::object()};
        server.connect(s);
        s.set_code("5-a-b");
        server.pump();
        // Handed directly to the session under a foreign side, so it counts as a peer's message
        // and not as an echo. The code was set and pumped before, which puts the session in its
        // wait for a peer.
        s.receive(json{{"type", "message"}, {"side", "dddddddddd"}, {"phase", c.phase}, {"body", c.body}}.dump());
        server.pump();
        ASSERT_TRUE(s.failure()) << c.text;
        EXPECT_NE(failure_text(s).find(c.text), std::string::npos) << failure_text(s);
        EXPECT_EQ(s.mood(), Mood::scary);
        EXPECT_TRUE(s.finished());
    }
}

TEST(WormholeSession, server_errors_refusals_and_garbage_end_the_wormhole_with_their_mood) {
    struct Case {
        std::string name;
        std::function<void(FakeMailbox&, Session&)> act;
        Mood mood;
        std::string text;
    };
    // Each case connects for itself, because some must set up refusals or a special welcome before
    // the session sees its first frame.
    std::vector<Case> cases = {
        {"error reply",
         [](FakeMailbox& server, Session& s) {
             server.refuse = {"claim"};
             server.connect(s);
             s.set_code("5-a-b");
         },
         Mood::errory, "The mailbox server reported an error: crowded"},
        {"unwelcome",
         [](FakeMailbox& server, Session& s) { server.connect(s, {{"error", "go away"}}); }, Mood::unwelcome,
         "The mailbox server refused us: go away"},
        {"not JSON",
         [](FakeMailbox& server, Session& s) {
             server.connect(s);
             s.receive("{oops");
         },
         Mood::errory, "malformed message"},
        {"message without body",
         [](FakeMailbox& server, Session& s) {
             server.connect(s);
             s.set_code("5-a-b");
             server.pump();
             // A frame lacking a field is the server's fault and ends as errory, whereas a
             // complete frame with a bad body, as in the test above, is blamed on the peer and
             // ends as scary.
             s.receive(R"({"type": "message", "side": "x", "phase": "pake"})");
         },
         Mood::errory, "'body' is missing"},
    };
    for (const auto& c : cases) {
        FakeMailbox server;
        Session s{"example.com/app", "cccccccccc", json::object()};
        c.act(server, s);
        server.pump();
        // Must hold before failure_text() is called. Being an ASSERT, it ends the whole test and
        // skips the remaining cases.
        ASSERT_TRUE(s.failure()) << c.name;
        EXPECT_NE(failure_text(s).find(c.text), std::string::npos) << c.name << ": " << failure_text(s);
        EXPECT_EQ(s.mood(), c.mood) << c.name;
        EXPECT_TRUE(s.finished()) << c.name;
        EXPECT_THROW(s.send_message("x"), WormholeError) << c.name;
        // Only the refusing welcome is not kept; the other three cases connect with an empty
        // object, which still counts as a value.
        EXPECT_EQ(s.welcome().has_value(), c.mood != Mood::unwelcome) << c.name;
    }
}

TEST(WormholeSession, closing_without_a_peer_is_lonely_and_gives_back_the_nameplate) {
    FakeMailbox server;
    Session s{"example.com/app", "cccccccccc", json::object()};
    std::size_t i = server.connect(s);
    s.set_code("5-a-b");
    server.pump();
    s.close();
    server.pump();
    EXPECT_TRUE(s.finished());
    EXPECT_FALSE(s.failure());
    // The nameplate "5" comes from the front of the code, and the fake server turns it into the
    // mailbox name "mb5" checked below.
    EXPECT_EQ(server.sent_by(i, "release").at(0)["nameplate"], "5");
    EXPECT_EQ(server.sent_by(i, "close").at(0)["mood"], "lonely");
    EXPECT_EQ(server.sent_by(i, "close").at(0)["mailbox"], "mb5");
}

TEST(WormholeSession, closing_while_a_nameplate_is_being_allocated_releases_it_when_it_comes) {
    FakeMailbox server;
    Session s{"example.com/app", "cccccccccc", json::object()};
    std::size_t i = server.connect(s);
    s.allocate_code();
    s.close();  // the allocate is still unanswered
    EXPECT_FALSE(s.finished());
    // Only now does the server see the allocate. Its reply brings nameplate "4" to a session that
    // is already closing, which gives the number back without claiming it.
    server.pump();
    EXPECT_TRUE(s.finished());
    EXPECT_EQ(server.sent_by(i, "release").at(0)["nameplate"], "4");
    EXPECT_TRUE(server.sent_by(i, "claim").empty());
    EXPECT_TRUE(server.sent_by(i, "close").empty());  // no mailbox was opened
}

TEST(WormholeSession, codes_are_checked_and_set_once) {
    // No mailbox is connected, so these checks are made locally, before anything is sent.
    Session s{"example.com/app", "cccccccccc", json::object()};
    EXPECT_THROW(s.set_code("abc-def"), WormholeError);
    // A rejected code leaves the session unchanged, which is why the valid one below is still
    // accepted.
    EXPECT_FALSE(s.code_requested());
    s.set_code("5-a-b");
    EXPECT_THROW(s.set_code("6-a-b"), WormholeError);
    // Allocating counts as choosing a code as well, so it is refused once one has been set.
    EXPECT_THROW(s.allocate_code(), WormholeError);
}

}  // namespace
}  // namespace cedar::wormhole
