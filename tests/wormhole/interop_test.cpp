// Our client against the reference mailbox server and the reference `wormhole` client, all on
// 127.0.0.1. Every wait is bounded: a test that would hang fails instead.
#include "support/reference_peers.h"

#include "support/loop.h"
#include "wormhole/wormhole.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace cedar::wormhole {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::MailboxServer;
using testing::wormhole_cli;

// The reference client's application identifier and its text-transfer messages.
const std::string cli_appid = "lothar.com/wormhole/text-or-file-xfer";
// The same object serves both directions: the reference receiver must send it to us, and we send
// it to the reference sender.
const json cli_answer = {{"answer", {{"message_ack", "ok"}}}};

// Generous, because the reference programs start slowly on a busy machine; a working exchange
// takes a fraction of it.
constexpr auto patience = 60s;

// Runs the loop until `work` finishes; cancels it and fails the test when it takes too long.
template <class T>
T run_bounded(asio::io_context& io, asio::awaitable<T> work, std::chrono::steady_clock::duration limit = patience) {
    // The coroutine is spawned as a task and the loop is then driven from this thread, in slices
    // of at most 50 ms, so that the deadline is checked even when no handler runs.
    auto task = cedar::testing::tasks(io).spawn(std::move(work));
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A context that ran out of work stays stopped, and its run functions return at once until it
    // is restarted.
    io.restart();
    while (!task.done() && !io.stopped() && std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(50ms);
    }
    // The coroutine usually refers to locals of the test, so after the cancellation the loop gets
    // up to a second to unwind it before the exception leaves this function. The same path is
    // taken when the loop ran out of work with the task unfinished.
    if (!task.done()) {
        task.cancel();
        io.restart();
        io.run_for(1s);
        throw std::runtime_error("the exchange did not finish in time");
    }
    // An exception that ended the coroutine comes out of get() and so reaches the test.
    return task.result().get();
}

// Runs the loop until nothing is left to do: every connection closed, every coroutine ended.
bool settle(asio::io_context& io, std::chrono::steady_clock::duration limit) {
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(50ms);
    }
    // The context stops by itself only when no work is left, so false means that something was
    // still pending at the deadline.
    return io.stopped();
}

// Members are destroyed in reverse order, so the loop goes before the server. TearDown runs before
// either, while the server can still answer the clients that are closing.
struct wormhole_interop : ::testing::Test {
    MailboxServer server;
    asio::io_context io;

    std::shared_ptr<Wormhole> make(std::string appid, json versions = json::object(), double close_timeout = 10.0) {
        return create_wormhole(cedar::testing::tasks(io), {.appid = std::move(appid), .relay_url = server.url(),
                                                   .versions = std::move(versions), .close_timeout = close_timeout});
    }

    // The 15 s leave room beyond the default close_timeout of 10.
    void TearDown() override { EXPECT_TRUE(settle(io, 15s)) << "connections still open at the end"; }
};

// `error` must not be null, since rethrowing a null exception_ptr is undefined; the caller asserts
// that first. An exception not derived from std::exception passes through.
std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST_F(wormhole_interop, reference_receiver_takes_our_text_under_an_allocated_code) {
    const std::string text = "hello from cedar";
    auto w = make(cli_appid);
    // Filled inside the coroutine, once the code is known, but kept out here so that the child
    // outlives the coroutine and can be checked after it.
    std::optional<ChildProcess> receiver;
    // The coroutine reaches its captures through the lambda object. That temporary lives until the
    // end of the full expression, so until run_bounded has returned. Checks inside use EXPECT,
    // because ASSERT contains a plain return, which a coroutine does not allow.
    auto [welcome, answer, mood] = run_bounded(io, [&]() -> asio::awaitable<std::tuple<json, json, Mood>> {
        auto welcome = co_await w->get_welcome();
        w->allocate_code();
        auto code = co_await w->get_code();
        receiver.emplace(wormhole_cli(server.url(), {"receive", "--only-text", "--hide-progress", code}));
        EXPECT_EQ(co_await w->get_versions(), json::object());
        w->send_message(json{{"offer", {{"message", text}}}}.dump());
        auto answer = json::parse(co_await w->get_message());
        auto mood = co_await w->close();
        co_return std::tuple{welcome, answer, mood};
    }());
    EXPECT_TRUE(welcome.is_object());
    EXPECT_EQ(answer, cli_answer);
    EXPECT_EQ(mood, Mood::happy);
    ASSERT_TRUE(receiver);
    // This wait sleeps in the test's thread and does not run the loop. That works because close()
    // has finished by now and the child needs nothing more from us.
    EXPECT_EQ(receiver->wait_for_exit(patience), 0) << receiver->output();
    EXPECT_NE(receiver->output().find(text), std::string::npos) << receiver->output();
}

TEST_F(wormhole_interop, reference_sender_delivers_its_text_to_us_with_a_given_code) {
    const std::string code = "17-guitarist-revenge";
    const std::string text = "hi from the reference";
    // With the code fixed in advance the child can start before our client does; the two meet at
    // the server in either order.
    ChildProcess sender(wormhole_cli(server.url(), {"send", "--hide-progress", "--code", code, "--text", text}));
    auto w = make(cli_appid);
    w->set_code(code);
    auto [offer, mood] = run_bounded(io, [&]() -> asio::awaitable<std::tuple<json, Mood>> {
        co_await w->get_versions();
        auto offer = json::parse(co_await w->get_message());
        w->send_message(cli_answer.dump());
        // The answer is handed over before close() begins, and braces evaluate their elements from
        // left to right.
        co_return std::tuple{offer, co_await w->close()};
    }());
    EXPECT_EQ(offer, (json{{"offer", {{"message", text}}}}));
    EXPECT_EQ(mood, Mood::happy);
    EXPECT_EQ(sender.wait_for_exit(patience), 0) << sender.output();
    EXPECT_NE(sender.output().find("text message sent"), std::string::npos) << sender.output();
}

TEST_F(wormhole_interop, a_wrong_code_fails_on_both_sides) {
    ChildProcess sender(
        wormhole_cli(server.url(), {"send", "--hide-progress", "--code", "23-guitarist-revenge", "--text", "secret"}));
    auto w = make(cli_appid);
    // Only the last letter differs. The number 23 is the same, so both sides meet at the server
    // and then fail on the key, rather than wait for a peer that never comes.
    w->set_code("23-guitarist-revenga");
    auto [failure, mood] = run_bounded(io, [&]() -> asio::awaitable<std::tuple<std::exception_ptr, Mood>> {
        std::exception_ptr failure;
        try {
            co_await w->get_versions();
        } catch (const WormholeError&) {
            // The exception is only stored here, because co_await is not allowed inside a handler
            // and close() still has to be awaited.
            failure = std::current_exception();
        }
        co_return std::tuple{failure, co_await w->close()};
    }());
    ASSERT_TRUE(failure);
    EXPECT_NE(error_text(failure).find("Key confirmation failed"), std::string::npos) << error_text(failure);
    EXPECT_EQ(mood, Mood::scary);
    // The reference client must notice the mismatch by itself and end with status 1.
    EXPECT_EQ(sender.wait_for_exit(patience), 1) << sender.output();
    EXPECT_NE(sender.output().find("Key confirmation failed"), std::string::npos) << sender.output();
}

TEST_F(wormhole_interop, two_of_our_clients_exchange_messages_both_ways_and_see_each_others_versions) {
    const std::string appid = "cedar-folder.example/wormhole-test";
    // The two version objects differ, so a client that returned its own instead of its peer's
    // would fail the checks below.
    const json versions_a = {{"cedar-folder", {{"supported-messages", {"invite-v1"}}}}};
    const json versions_b = {{"cedar-folder", {{"supported-messages", {"invite-v1", "invite-v2"}}}}};
    auto a = make(appid, versions_a);
    auto b = make(appid, versions_b);
    // Each side hands over its three messages before it reads any, so neither depends on the other
    // having spoken first. The parameters are taken by value and live in the coroutine's frame.
    auto exchange = [](std::shared_ptr<Wormhole> w, std::string me) -> asio::awaitable<std::vector<std::string>> {
        for (int i = 0; i < 3; ++i) {
            w->send_message(fmt::format("{} {}", me, i));
        }
        std::vector<std::string> heard;
        for (int i = 0; i < 3; ++i) {
            heard.push_back(co_await w->get_message());
        }
        co_return heard;
    };
    auto [seen_by_a, seen_by_b, heard_by_a, heard_by_b, same_verifier, moods] = run_bounded(
        io, [&]() -> asio::awaitable<std::tuple<json, json, std::vector<std::string>, std::vector<std::string>, bool,
                                                std::pair<Mood, Mood>>> {
            a->allocate_code();
            b->set_code(co_await a->get_code());
            // Both sides are spawned before either is awaited, so they run interleaved; awaiting
            // one side's coroutine directly before starting the other would leave it without a
            // partner.
            auto a_side = cedar::testing::tasks(io).spawn(exchange(a, "a"));
            auto b_side = cedar::testing::tasks(io).spawn(exchange(b, "b"));
            auto heard_by_a = co_await a_side.wait();
            auto heard_by_b = co_await b_side.wait();
            // The verifier is derived from the shared key, so equal values show that both sides
            // agreed on the same one.
            bool same_verifier = co_await a->get_verifier() == co_await b->get_verifier();
            auto moods = std::pair{co_await a->close(), co_await b->close()};
            // The versions are asked for after both closes, which also requires that a closed
            // client still returns what it learned.
            co_return std::tuple{co_await a->get_versions(), co_await b->get_versions(), heard_by_a, heard_by_b,
                                 same_verifier, moods};
        }());
    EXPECT_EQ(seen_by_a, versions_b);
    EXPECT_EQ(seen_by_b, versions_a);
    // The exact order is compared as well: messages must arrive as they were sent.
    EXPECT_EQ(heard_by_a, (std::vector<std::string>{"b 0", "b 1", "b 2"}));
    EXPECT_EQ(heard_by_b, (std::vector<std::string>{"a 0", "a 1", "a 2"}));
    EXPECT_TRUE(same_verifier);
    EXPECT_EQ(moods, std::pair(Mood::happy, Mood::happy));
}

TEST_F(wormhole_interop, cancelling_a_client_that_waits_for_a_peer_ends_promptly_and_closes) {
    // Shared between the test, which polls it, and the coroutine, which fills it.
    auto code = std::make_shared<std::optional<std::string>>();
    // This lambda object is gone at the end of the statement while its coroutine runs on, so the
    // state is passed as parameters, which are moved into the coroutine's frame, and nothing is
    // captured.
    auto waiting = cedar::testing::tasks(io).spawn([](std::shared_ptr<Wormhole> w,
                                                      std::shared_ptr<std::optional<std::string>> code)
                                                       -> asio::awaitable<void> {
        w->allocate_code();
        *code = co_await w->get_code();
        co_await w->get_versions();  // nobody comes
    }(make("cedar-folder.example/wormhole-test", json::object(), /*close_timeout=*/3600.0), code));
    // Once the code is there the coroutine has moved on to get_versions, so the cancellation hits
    // the wait for a peer and not the allocation.
    run_bounded(io, [&]() -> asio::awaitable<void> {
        while (!code->has_value()) {
            co_await asio::steady_timer(io, 10ms).async_wait(asio::use_awaitable);
        }
    }());
    // The cancelled wait ends with what is ready now, not with anything the network sends.
    waiting.cancel();
    cedar::testing::run_ready(io);
    ASSERT_TRUE(waiting.done());
    // The coroutine owned the only handle: its end closes the wormhole in the background. With
    // the close timeout out of reach, only the server's part of the close sequence ends it.
    EXPECT_TRUE(settle(io, patience));
    std::exception_ptr error;
    try {
        waiting.result().get();
    } catch (...) {
        error = std::current_exception();
    }
    // The task must end as cancelled, not with an error of the wormhole or as if it had succeeded.
    EXPECT_TRUE(async::is_cancellation(error));
}

TEST_F(wormhole_interop, a_fault_of_the_reader_fails_the_waiting_operation_and_close_still_completes) {
    // Anything but a WormholeError: a fault of the client, not of the server or the peer.
    struct Injected {};
    // The words of an allocated code are drawn when the server's answer arrives, which is in
    // the reader; nothing else asks for three random bytes.
    WormholeOptions options{.appid = "cedar-folder.example/wormhole-test", .relay_url = server.url()};
    options.random = [](std::size_t count) -> Bytes {
        if (count == 3) {
            throw Injected{};
        }
        // Other requests for random bytes are served as usual, so the client works up to the
        // moment the words are drawn.
        return random_bytes(count);
    };
    auto w = create_wormhole(cedar::testing::tasks(io), options);
    // Three words need three random bytes, the count at which the function above throws.
    w->allocate_code(3);
    auto [faulted, mood] = run_bounded(io, [&]() -> asio::awaitable<std::tuple<bool, Mood>> {
        bool faulted = false;
        try {
            co_await w->get_code();
        } catch (const Injected&) {
            // Catching the exact type shows that the waiting call receives the original exception
            // and not one wrapped in a WormholeError.
            faulted = true;
        }
        co_return std::tuple{faulted, co_await w->close()};
    }());
    EXPECT_TRUE(faulted);
    // close() must still complete after the fault, and its mood reports an error rather than a
    // missing peer.
    EXPECT_EQ(mood, Mood::errory);
}

TEST(wormhole_unreachable, an_unreachable_mailbox_server_fails_fast_with_a_clear_error) {
    asio::io_context io;
    // No fixture here, so no server is started; the port was free a moment ago and refuses the
    // connection.
    auto url = testing::unreachable_url();
    auto w = create_wormhole(cedar::testing::tasks(io), {.appid = "cedar-folder.example/wormhole-test", .relay_url = url});
    w->allocate_code();
    auto [failure, mood] = run_bounded(
        io,
        [&]() -> asio::awaitable<std::tuple<std::string, Mood>> {
            std::string failure;
            try {
                co_await w->get_code();
            } catch (const WormholeError& e) {
                // If get_code did not throw, `failure` would stay empty and the comparison below
                // would fail.
                failure = e.what();
            }
            co_return std::tuple{failure, co_await w->close()};
        }(),
        patience);
    // The refused connection ends the attempt (a retry or a timer would not say so).
    EXPECT_EQ(failure, fmt::format("Cannot reach the mailbox server at {}: Connection refused", url));
    // No peer was ever met, hence lonely and not errory, although the connection failed.
    EXPECT_EQ(mood, Mood::lonely);
    // Dropping the handle comes first, so that settle() sees whether the client leaves work
    // behind. Without the fixture there is no TearDown to check this.
    w.reset();
    EXPECT_TRUE(settle(io, 5s));
}

}  // namespace
}  // namespace cedar::wormhole
