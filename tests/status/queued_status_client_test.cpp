/*
 * Runs a QueuedStatusClient over a fake connection in which every write waits on its own gate
 * until the test opens it or fails it. A test queues texts, runs the io_context until nothing more
 * is ready, settles the oldest gate and runs again, so the writer can be examined between any two
 * steps. The last test puts such a client behind a real EventsWebSocketStatusService and follows
 * one failure from the write to another client.
 */
#include "status/queued_status_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/asio.h"
#include "async/clock.h"
#include "async/completion.h"
#include "status/status_service.h"
#include "support/loop.h"

namespace cedar::status {
namespace {

using cedar::testing::run;
using cedar::testing::run_ready;

// A connection whose writes complete only when the test releases them, one by one.
class SlowConnection {
public:
    explicit SlowConnection(asio::io_context& io) : io_(io) {}

    // The returned function captures `this`, so the connection must outlive every client that
    // writes through it.
    QueuedStatusClient::Write writer() {
        return [this](std::string message) { return write(std::move(message)); };
    }

    // Settles the oldest unsettled write. One must have begun, which takes a run_ready() after the
    // send, because next_gate() reads the front of the deque without checking for an empty one.
    void release() { next_gate().set_value(); }
    void fail(const std::string& text) { next_gate().set_exception(std::make_exception_ptr(std::runtime_error(text))); }

    // A message is in `begun` once its write starts and in `written` only after its gate opens, so
    // a failed or cancelled write shows up in the first list alone.
    std::vector<std::string> begun;
    std::vector<std::string> written;

private:
    asio::awaitable<void> write(std::string message) {
        begun.push_back(message);
        async::Completion<void> gate(io_.get_executor());
        // The stored copy and the local gate share one result: settling the copy resumes the wait
        // below. It must be stored before the wait suspends, or the test would have nothing to
        // release.
        gates_.push_back(gate);
        co_await gate.wait();
        written.push_back(std::move(message));
    }

    async::Completion<void> next_gate() {
        auto gate = gates_.front();
        gates_.pop_front();
        return gate;
    }

    asio::io_context& io_;
    std::deque<async::Completion<void>> gates_;
};

class QueuedStatusClientTest : public ::testing::Test {
protected:
    // Stopping here, in the destructor's body, lets a suspended write end while `io` and
    // `connection` still exist; members are destroyed only after the body.
    ~QueuedStatusClientTest() override { run(io, client->stop()); }

    asio::io_context io;
    SlowConnection connection{io};
    std::vector<std::string> failures;
    std::shared_ptr<QueuedStatusClient> client = std::make_shared<QueuedStatusClient>(
        io.get_executor(), connection.writer(), [this](const std::string& text) { failures.push_back(text); });
};

TEST_F(QueuedStatusClientTest, writes_one_message_at_a_time_in_order) {
    client->send_text("1");
    client->send_text("2");
    run_ready(io);
    client->send_text("3");
    EXPECT_EQ(connection.begun, (std::vector<std::string>{"1"}));
    // "1" left the queue when its write began, so only "2" and "3" are counted.
    EXPECT_EQ(client->queued(), 2u);

    connection.release();
    run_ready(io);
    connection.release();
    run_ready(io);
    connection.release();
    run_ready(io);
    EXPECT_EQ(connection.written, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_FALSE(client->writing());

    // An idle writer starts again for the next message.
    client->send_text("4");
    run_ready(io);
    connection.release();
    run_ready(io);
    EXPECT_EQ(connection.written.back(), "4");
    EXPECT_TRUE(failures.empty());
}

TEST_F(QueuedStatusClientTest, a_failed_write_drops_the_queue_reports_once_and_refuses_more) {
    client->send_text("1");
    client->send_text("2");
    client->send_text("3");
    run_ready(io);
    // The first write succeeds, so the failure strikes "2" while "3" is still queued. "3" must
    // then never begin.
    connection.release();
    run_ready(io);
    connection.fail("broken pipe");
    run_ready(io);

    EXPECT_EQ(failures, (std::vector<std::string>{"broken pipe"}));
    EXPECT_EQ(connection.begun, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(client->queued(), 0u);
    EXPECT_THROW(
        {
            try {
                // EXPECT_THROW checks only the type, so the text is compared here and the
                // exception rethrown for the outer check.
                client->send_text("4");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "broken pipe");
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(QueuedStatusClientTest, stopping_cancels_the_write_without_reporting_a_failure) {
    client->send_text("1");
    client->send_text("2");
    run_ready(io);
    // The gate of "1" is never opened, so stop() has to end the suspended write itself.
    run(io, client->stop());
    EXPECT_TRUE(connection.written.empty());
    EXPECT_TRUE(failures.empty());
    EXPECT_THROW(client->send_text("3"), std::runtime_error);
}

// The whole path a WebSocket takes: a write that fails later drops the client from the status
// service, and the others hear why.
TEST_F(QueuedStatusClientTest, a_late_write_failure_reaches_the_status_service) {
    async::ManualClock clock(io, 1700000000.0);
    EventsWebSocketStatusService service(clock);
    // The sink is wired the way the transport wires it, through the client's own pointer.
    std::shared_ptr<QueuedStatusClient> failing;
    // `failing` is captured by reference because it is still null when the lambda is made; it is
    // read only when a write fails.
    failing = std::make_shared<QueuedStatusClient>(io.get_executor(), connection.writer(),
                                                   [&service, &failing](const std::string& text) {
                                                       service.client_send_failed(failing.get(), text);
                                                   });
    service.client_connected(failing);

    std::vector<std::string> heard;
    struct Listener final : IStatusClient {
        explicit Listener(std::vector<std::string>& out) : out_(out) {}
        void send_text(std::string message) override { out_.push_back(std::move(message)); }
        std::vector<std::string>& out_;
    };
    service.client_connected(std::make_shared<Listener>(heard));
    // Lets the write of the full state, queued on connecting, begin, so that there is a gate to
    // fail.
    run_ready(io);
    connection.fail("Connection reset by peer");
    run_ready(io);

    EXPECT_EQ(service.client_count(), 1u);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1],
              R"({"events": [{"timestamp": 1700000000, "summary": "Failed to send status: Connection reset by peer", )"
              R"("folder": null, "kind": "error-occurred"}]})");
    // The fixture stops only its own client; this one must be stopped while the locals its
    // callback refers to are alive.
    run(io, failing->stop());
}

}  // namespace
}  // namespace cedar::status
