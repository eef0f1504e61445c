#include "async/periodic_service.h"

#include <exception>

namespace cedar::async {

PeriodicService::PeriodicService(Executor ex, Clock& clock, std::optional<double> interval,
                                 Job job, FailureSink on_failure)
    : ex_(std::move(ex)),
      clock_(clock),
      interval_(interval),
      job_(std::move(job)),
      on_failure_(std::move(on_failure)),
      tasks_(ex_, [this](std::exception_ptr error) { report(std::move(error)); }, "periodic service") {}

asio::awaitable<void> PeriodicService::on_start() {
    if (interval_) {
        call_soon();
    }
    co_return;
}

asio::awaitable<void> PeriodicService::on_stop() {
    cancel_timer();
    // Joining the group waits for the call in progress (and for the further call that a
    // request made during it begins) and for the cancelled timer to unwind, so that nothing of
    // this service is still running when its owner destroys it.
    co_await tasks_.join();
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
        timer_.emplace(tasks_.spawn(wait_then_call(*interval_, ++timer_generation_)));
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
    Completion<void> done(ex_);
    call_ = done;
    tasks_.spawn(run_job(done));
}

asio::awaitable<void> PeriodicService::run_job(Completion<void> done) {
    try {
        // A job that throws before returning its awaitable counts as a failed call.
        co_await job_();
    } catch (...) {
        report(std::current_exception());
    }
    call_.reset();
    // Also when stopped: a request made during this call still gets its call (schedule sets
    // no timer for a stopped service).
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

void PeriodicService::report(std::exception_ptr error) const {
    if (on_failure_) {
        on_failure_(std::move(error));
    } else {
        report_unhandled_failure(std::move(error));
    }
}

}  // namespace cedar::async
