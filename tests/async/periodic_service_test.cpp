/*
 * Checks when a periodic job is called, how requests are merged with running calls, and how a
 * listener's port or failure is passed to observers. Time is a ManualClock that moves only through
 * advance(), so start times can be compared exactly. The fixture builds a service around a
 * ControlledJob, which logs each start and can stay open until the test releases it. A test that
 * uses hold must call finish_all() or stop the service to end an open call.
 */
#include "async/listen_observer.h"
#include "async/periodic_service.h"
#include "support/loop.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace cedar::async {
namespace {

using cedar::testing::run_ready;
using cedar::testing::start;

// A job whose calls stay open until the test finishes them, recording when each began.
struct ControlledJob {
    explicit ControlledJob(asio::io_context& io, Clock& clock) : io(io), clock(clock) {}

    // The returned job captures this, so the ControlledJob must outlive the service that calls it.
    // The start time is logged before the fail and hold checks, which makes failed calls count in
    // starts too. With hold set, each call appends its own Completion, so open[0] belongs to the
    // first held call.
    PeriodicService::Job job() {
        return [this]() -> asio::awaitable<void> {
            starts.push_back(clock.now());
            if (fail) {
                throw std::runtime_error("job failed");
            }
            if (!hold) {
                co_return;
            }
            open.emplace_back(io.get_executor());
            co_await open.back().wait();
        };
    }
    // Skips calls that a test released by hand or that are already settled. The loop runs only
    // after the iteration, because a job begun by it may append to open and invalidate the
    // iterators.
    void finish_all() {
        for (auto& c : open) {
            if (!c.done()) {
                c.set_value();
            }
        }
        run_ready(io);
    }

    asio::io_context& io;
    Clock& clock;
    bool hold = false;
    bool fail = false;
    std::vector<double> starts;
    std::vector<Completion<void>> open;
};

struct PeriodicFixture : ::testing::Test {
    // Members are built in this order because the clock needs io, and the job keeps references to
    // both.
    asio::io_context io;
    ManualClock clock{io};
    ControlledJob job{io, clock};
    int failures = 0;

    std::unique_ptr<PeriodicService> make(std::optional<double> interval) {
        return std::make_unique<PeriodicService>(io.get_executor(), clock, interval, job.job(),
                                                 [this](std::exception_ptr) { ++failures; });
    }
};

TEST_F(PeriodicFixture, interval_runs_from_the_end_of_one_call_to_the_start_of_the_next) {
    job.hold = true;
    auto service = make(10);
    start(io, service->start());
    EXPECT_EQ(job.starts, (std::vector<double>{0}));
    clock.advance(3);
    job.finish_all();  // the first call ends at t=3
    // The first call ended at 3, so the next is due at 3 + 10 = 13. This step reaches only 12.5,
    // and the half second after it reaches 13.
    clock.advance(9.5);
    EXPECT_EQ(job.starts.size(), 1u);
    clock.advance(0.5);
    EXPECT_EQ(job.starts, (std::vector<double>{0, 13}));
    job.finish_all();
    start(io, service->stop());
}

TEST_F(PeriodicFixture, requests_during_a_call_lead_to_exactly_one_further_call) {
    job.hold = true;
    auto service = make(std::nullopt);
    start(io, service->start());
    // Without an interval, starting the service makes no call; only call_soon does.
    EXPECT_TRUE(job.starts.empty());
    auto first = service->call_soon();
    run_ready(io);
    EXPECT_EQ(job.starts.size(), 1u);
    auto r1 = service->call_soon();
    auto r2 = service->call_soon();
    auto r3 = service->call_soon();
    EXPECT_FALSE(r1.done());
    // Ends the first call only. The second one opens open[1] and stays there, so the count of 2 is
    // taken while it is still running.
    job.open[0].set_value();
    run_ready(io);
    // The requests complete when the call that was running completes; one further call began.
    EXPECT_TRUE(r1.done() && r2.done() && r3.done() && first.done());
    EXPECT_EQ(job.starts.size(), 2u);
    job.finish_all();
    // The three requests were used up by the second call, so its end leads to no third.
    EXPECT_EQ(job.starts.size(), 2u);
    EXPECT_FALSE(service->timer_pending());
}

TEST_F(PeriodicFixture, request_between_calls_runs_at_once_and_restarts_the_timer) {
    auto service = make(10);
    start(io, service->start());
    clock.advance(4);
    auto r = service->call_soon();
    run_ready(io);
    EXPECT_TRUE(r.done());
    EXPECT_EQ(job.starts, (std::vector<double>{0, 4}));
    // Now at 13, past the 10 at which the original timer would have fired. The request at 4 moved
    // the next call to 4 + 10 = 14.
    clock.advance(9);
    EXPECT_EQ(job.starts.size(), 2u);
    clock.advance(1);
    EXPECT_EQ(job.starts, (std::vector<double>{0, 4, 14}));
    start(io, service->stop());
}

TEST_F(PeriodicFixture, failing_job_is_still_called_every_interval) {
    job.fail = true;
    auto service = make(5);
    start(io, service->start());
    clock.advance(5);
    clock.advance(5);
    EXPECT_EQ(job.starts, (std::vector<double>{0, 5, 10}));
    // One failure for each of the starts at 0, 5 and 10: a throwing job neither stops the timer
    // nor delays it.
    EXPECT_EQ(failures, 3);
    auto r = service->call_soon();
    run_ready(io);
    // The job still throws here, but its error goes to the failure callback and not to whoever
    // made the request.
    EXPECT_FALSE(r.failed());
    start(io, service->stop());
}

TEST_F(PeriodicFixture, stop_cancels_the_running_call_and_a_stopped_service_calls_no_more) {
    job.hold = true;
    auto service = make(5);
    start(io, service->start());
    auto pending = service->call_soon();  // asked during the first call
    auto stopping = start(io, service->stop());
    ASSERT_TRUE(stopping.done());
    // The request would have been served by a further call that now never comes, so stop has to
    // complete it or its waiter would hang.
    EXPECT_TRUE(pending.done());
    EXPECT_FALSE(service->timer_pending());
    EXPECT_FALSE(service->calling());
    EXPECT_EQ(failures, 0);  // the stop's cancellation is no failure of the job
    job.hold = false;
    auto after = service->call_soon();
    EXPECT_TRUE(after.done());
    // Twenty intervals of 5 pass without a call. The single start is the one that was cancelled.
    clock.advance(100);
    EXPECT_EQ(job.starts.size(), 1u);
    // Nothing of it runs on, so its owner may destroy it at once.
    auto unhandled = unhandled_failure_count();
    service.reset();
    run_ready(io);
    EXPECT_EQ(unhandled_failure_count(), unhandled);
}

TEST(ListenObserver, observers_learn_the_port_or_the_failure) {
    asio::io_context io;
    using Observer = ListenObserver<int, std::string>;
    Completion<int> endpoint_answer(io.get_executor());
    Observer ok(io.get_executor(), [&](std::string) { return endpoint_answer.wait(); });
    // Observing before listen has been called is allowed; the observer waits until the port is
    // known.
    auto early = start(io, ok.observe());
    auto listening = start(io, ok.listen("factory"));
    EXPECT_FALSE(early.done());
    endpoint_answer.set_value(8080);
    run_ready(io);
    EXPECT_EQ(early.result().get(), 8080);
    EXPECT_EQ(listening.result().get(), std::optional<int>(8080));
    EXPECT_EQ(start(io, ok.observe()).result().get(), 8080);

    // With no co_await or co_return in its body this lambda is a plain function, so it throws at
    // the call itself, before there is an awaitable. That failure must reach observers like any
    // other.
    Observer failing(io.get_executor(), [](std::string) -> asio::awaitable<int> {
        throw std::runtime_error("address in use");
    });
    auto waiting = start(io, failing.observe());
    auto failed_listen = start(io, failing.listen("factory"));
    // The caller of listen gets an empty optional, while the exception goes to observers, early
    // and late.
    EXPECT_EQ(failed_listen.result().get(), std::nullopt);
    EXPECT_THROW(waiting.result().get(), std::runtime_error);
    EXPECT_THROW(start(io, failing.observe()).result().get(), std::runtime_error);
}

}  // namespace
}  // namespace cedar::async
