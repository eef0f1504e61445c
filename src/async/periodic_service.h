// PeriodicService: runs one asynchronous job periodically and on demand, never twice at once.
//
// The interval runs from the end of one call to the start of the next. `call_soon()` asks for
// a call as soon as possible: between calls it runs the job at once and restarts the timer;
// during a call, any number of requests lead to exactly one further call, begun when the
// running one completes. The Completion it returns never fails: it completes when the call in
// progress at the time of the request (if any) completes. A failing job (a cancelled one
// included) is reported to the failure sink, by default the process-wide unhandled-failure
// handler, and never stops the periodic calls. `stop()` cancels the timer and the call in
// progress (the cancellation is not reported) and waits for them; a stopped service starts no
// call, and the Completion of a request made to it is complete at once.
//
// The timer and the calls run in the service's task group, so the service may be destroyed as
// soon as its stop completes.
#pragma once

#include "async/clock.h"
#include "async/completion.h"
#include "async/service.h"
#include "async/task_group.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace cedar::async {

class PeriodicService : public Service {
public:
    using Job = std::function<asio::awaitable<void>()>;
    using FailureSink = FailureHandler;

    // `interval` is in whole seconds; null means calls happen only on request.
    PeriodicService(Executor ex, Clock& clock, std::optional<double> interval, Job job,
                    FailureSink on_failure = {});

    Completion<void> call_soon();

    bool calling() const { return call_.has_value(); }
    bool timer_pending() const { return timer_.has_value(); }

protected:
    asio::awaitable<void> on_start() override;
    asio::awaitable<void> on_stop() override;

private:
    void schedule();
    void begin_call();
    asio::awaitable<void> run_job(Completion<void> done);
    asio::awaitable<void> wait_then_call(double seconds, std::uint64_t generation);
    void cancel_timer();

    Executor ex_;
    Clock& clock_;
    std::optional<double> interval_;
    Job job_;
    FailureSink on_failure_;

    std::optional<Task<void>> timer_;
    std::optional<Completion<void>> call_;
    bool call_requested_ = false;
    std::uint64_t timer_generation_ = 0;
};

}  // namespace cedar::async
