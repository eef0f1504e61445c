// The node-connection watcher against a real cedar-grove node whose connected storage servers
// the test sets through the node's test controls.
#include "daemon/connected_grove_service.h"

#include "status/status_service.h"
#include "support/loop.h"
#include "support/node_suite.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace cedar::daemon {
namespace {

using cedar::testing::GroveProcess;
using cedar::testing::run;

class ConnectedGroveServiceTest : public cedar::testing::NodeSuite<> {
protected:
    // Three servers, two of them wanted.
    static void SetUpTestSuite() { start_node(GroveProcess::Options{3, 2, true}); }
    void SetUp() override { node_->control(io, "reset"); }
    // A test that stopped the watcher itself, or whose start failed, leaves nothing to stop.
    void TearDown() override {
        if (watcher.running()) {
            run(io, watcher.stop());
        }
    }

    // Doubled braces are literal braces for fmt, so n = 2 sends `{"connected": 2}`.
    void connect_servers(int n) { node_->control(io, "servers", fmt::format(R"({{"connected": {}}})", n)); }
    int welcome_requests() {
        int count = 0;
        for (const auto& entry : node_->requests(io)) {
            // A poll shows up at the node as one GET of this target, so the count is the number of
            // polls since the reset.
            count += entry["method"] == "GET" && entry["target"] == "/?t=json";
        }
        return count;
    }
    // Runs the loop until no poll is in progress: the poller has set its timer again.
    void settle() {
        io.restart();
        // A pending timer is the sign that the poll has been dealt with. `run_one` returns 0 when
        // the loop has no work left, which ends the wait; the assertion then reports that no timer
        // was set.
        while (clock.pending() == 0 && io.run_one() > 0) {
        }
        ASSERT_GT(clock.pending(), 0u);
    }
    // Lets the interval pass and waits for the poll it begins.
    void advance_to_next_poll() {
        // The first settle makes sure there is a timer for the advance to reach; the second waits
        // for the answer and for the timer after it. Without the first, the clock could move while
        // a poll is still in progress and no new poll would follow.
        settle();
        clock.advance(ConnectedGroveService::poll_interval);
        settle();
    }

    asio::io_context io;
    async::ManualClock clock{io, 1797129607.0};
    status::EventsWebSocketStatusService status{clock};
    std::shared_ptr<grid::GroveClient> grove =
        grid::create_grove_client(io.get_executor(), grid::read_node_url(node_->node_dir()));
    // Declared last and so destroyed first, because it uses the loop, clock, status and client
    // above.
    ConnectedGroveService watcher{io.get_executor(), clock, status, grove, happy_shares_finder(node_->node_dir())};
};

TEST_F(ConnectedGroveServiceTest, enough_connected_servers_make_the_node_happy_and_allow_mutable_writes) {
    // Exactly the wanted number: two of two is already enough.
    connect_servers(2);
    run(io, watcher.start());
    settle();
    EXPECT_TRUE(run(io, watcher.is_happy_connections()));

    EXPECT_EQ(watcher.happy(), 2);
    EXPECT_EQ(watcher.connected_servers(), 2);
    EXPECT_EQ(status.current_grove_status(), (status::GroveStatus{2, 2, true}));
    EXPECT_TRUE(grove->mutables_allowed());
    EXPECT_TRUE(watcher.when_happy().done());
    // The flag is tried out for real: a refused write would throw here and fail the test.
    run(io, grove->create_mutable_directory());
}

TEST_F(ConnectedGroveServiceTest, too_few_servers_refuse_mutable_writes_until_a_poll_finds_enough) {
    connect_servers(1);
    run(io, watcher.start());
    EXPECT_FALSE(run(io, watcher.is_happy_connections()));
    // One server connected, two wanted, and the node did answer; the last value is what separates
    // too few servers from an unreachable node.
    EXPECT_EQ(status.current_grove_status(), (status::GroveStatus{1, 2, true}));
    try {
        run(io, grove->create_mutable_directory());
        ADD_FAILURE() << "mutable write allowed";
    } catch (const grid::InsufficientStorageServers& error) {
        EXPECT_STREQ(error.what(), "Wanted 2 storage-servers but have 1");
    }

    // Two waiters, to show that one successful poll completes both.
    auto happy = watcher.when_happy();
    auto also_happy = watcher.when_happy();
    // The first poll must be over and its timer set before the servers change, so that the change
    // is found by the next poll.
    settle();
    connect_servers(3);
    // The two advances add up to one interval, so the poll falls due with the second and not with
    // the first.
    clock.advance(ConnectedGroveService::poll_interval - 0.5);
    EXPECT_FALSE(happy.done());
    clock.advance(0.5);
    run(io, happy.wait());
    EXPECT_TRUE(also_happy.done());
    EXPECT_EQ(status.current_grove_status(), (status::GroveStatus{3, 2, true}));
    EXPECT_TRUE(grove->mutables_allowed());
}

TEST_F(ConnectedGroveServiceTest, a_node_that_answers_badly_counts_as_unconnected_and_polling_goes_on) {
    connect_servers(3);
    // The fault is used up by one request: the first poll gets status 500 and counts as 0 servers
    // although 3 are connected, and the second poll gets a proper answer.
    node_->control(io, "faults", R"({"count": 1, "status": 500, "path_prefix": "/"})");
    run(io, watcher.start());
    settle();
    EXPECT_EQ(watcher.connected_servers(), 0);
    EXPECT_EQ(status.current_grove_status(), (status::GroveStatus{0, 2, false}));
    EXPECT_FALSE(grove->mutables_allowed());

    advance_to_next_poll();
    EXPECT_EQ(status.current_grove_status(), (status::GroveStatus{3, 2, true}));
    EXPECT_TRUE(grove->mutables_allowed());
}

TEST_F(ConnectedGroveServiceTest, polls_every_five_seconds_until_stopped) {
    run(io, watcher.start());
    settle();
    EXPECT_EQ(welcome_requests(), 1);
    clock.advance(ConnectedGroveService::poll_interval - 0.1);
    EXPECT_EQ(welcome_requests(), 1);
    advance_to_next_poll();
    advance_to_next_poll();
    // One poll at the start and one for each full advance. With an interval P the clock stands at
    // P - 0.1, then 2P - 0.1, then 3P - 0.1, and the next timer counts from the poll before it.
    EXPECT_EQ(welcome_requests(), 3);

    auto waiter = watcher.when_happy();
    // Enough servers are connected already, so the waiter is complete at once. A waiter asked for
    // after they are gone stays open, and stopping must fail it rather than leave it hanging.
    EXPECT_TRUE(waiter.done());
    connect_servers(0);
    advance_to_next_poll();
    auto pending = watcher.when_happy();
    run(io, watcher.stop());
    EXPECT_TRUE(pending.failed());
    auto after_stop = welcome_requests();
    clock.advance(60);
    EXPECT_EQ(welcome_requests(), after_stop);
}

TEST(ConnectedGroveServiceStart, fails_when_the_wanted_number_of_servers_is_unknown) {
    asio::io_context io;
    async::ManualClock clock(io);
    status::EventsWebSocketStatusService status(clock);
    auto grove = grid::create_grove_client(io.get_executor(), "http://127.0.0.1:9/");
    // Construction succeeds even with a directory that does not exist; the wanted number is looked
    // up by `start`, which then throws and leaves the watcher stopped.
    ConnectedGroveService watcher(io.get_executor(), clock, status, grove,
                                  happy_shares_finder("/nonexistent-cedar-node"));
    EXPECT_THROW(run(io, watcher.start()), std::runtime_error);
    EXPECT_FALSE(watcher.running());
}

TEST(ConnectedGroveServiceStart, a_node_that_does_not_answer_counts_as_unconnected) {
    // This test has a node of its own, because killing the shared one would break the tests after
    // it. The URL is read before the kill; the wanted number 1 still comes from the node's
    // directory afterwards.
    GroveProcess node(GroveProcess::Options{1, 1, false});
    auto url = grid::read_node_url(node.node_dir());
    node.kill();
    asio::io_context io;
    async::ManualClock clock(io);
    status::EventsWebSocketStatusService status(clock);
    auto grove = grid::create_grove_client(io.get_executor(), url);
    ConnectedGroveService watcher(io.get_executor(), clock, status, grove, happy_shares_finder(node.node_dir()));
    run(io, watcher.start());
    EXPECT_FALSE(run(io, watcher.is_happy_connections()));
    EXPECT_EQ(status.current_grove_status(), (status::GroveStatus{0, 1, false}));
    EXPECT_FALSE(grove->mutables_allowed());
    EXPECT_FALSE(watcher.when_happy().done());
    run(io, watcher.stop());
}

}  // namespace
}  // namespace cedar::daemon
