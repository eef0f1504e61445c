#include "async/periodic_service.h"

#include <exception>

namespace cedar::async {

PeriodicService::PeriodicService(Executor ex, Clock& clock, std::optional<double> interval,
                                 Job job, FailureSink on_failure)
    : Service(ex, on_failure, "periodic service"),
      ex_(std::move(ex)),
      clock_(clock),
      interval_(interval),
      job_(std::move(job)),
      on_failure_(std::move(on_failure)) {}

asio::awaitable<void> PeriodicService::on_start() {
    if (interval_) {
        call_soon();
    }
    co_return;
}

asio::awaitable<void> PeriodicService::on_stop() {
    // The stop already cancelled the timer and the call in progress and waited for them.
    cancel_timer();
    co_return;
}

Completion<void> PeriodicService::call_soon() {
    call_requested_ = true;
    schedule();
    if (call_) {
        return *call_;
    }
    return Completion<void>::ready(ex_);
}

void PeriodicService::schedule() {
    if (call_) {
        return;
    }
    if (call_requested_) {
        call_requested_ = false;
        begin_call();
    } else if (!timer_ && interval_ && running()) {
        timer_.emplace(tasks().spawn(wait_then_call(*interval_, ++timer_generation_)));
    }
}

asio::awaitable<void> PeriodicService::wait_then_call(double seconds, std::uint64_t generation) {
    co_await clock_.sleep(seconds);
    // The sleep may have ended just before this timer was cancelled and replaced; only the
    // current timer may begin a call.
    if (generation != timer_generation_ || !timer_) {
        co_return;
    }
    timer_.reset();
    begin_call();
}

void PeriodicService::begin_call() {
    cancel_timer();
    if (tasks().closed()) {
        // A stopped service's group would refuse the call.
        return;
    }
    Completion<void> done(ex_);
    call_ = done;
    tasks().spawn(run_job(done));
}

asio::awaitable<void> PeriodicService::run_job(Completion<void> done) {
    try {
        // A job that throws before returning its awaitable counts as a failed call.
        co_await job_();
    } catch (...) {
        auto error = std::current_exception();
        // The stop that cancelled the call is no failure of the job.
        if (running() || !is_cancellation(error)) {
            report_failure(on_failure_, std::move(error));
        }
    }
    call_.reset();
    // A request made during this call gets its call (a stopped service's group refuses it).
    schedule();
    done.set_value();
}

void PeriodicService::cancel_timer() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
        ++timer_generation_;
    }
}

}  // namespace cedar::async
