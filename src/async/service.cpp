#include "async/service.h"

#include "async/task_group.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace cedar::async {

namespace {

// Stops `children` from the last to the first, each after the previous one's stop finished,
// and stops every one of them even when some fail; the first failure is rethrown at the end.
asio::awaitable<void> stop_in_reverse(std::vector<std::shared_ptr<Service>> children) {
    std::exception_ptr first_error;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        try {
            co_await (*it)->stop();
        } catch (...) {
            if (!first_error) {
                first_error = std::current_exception();
            }
        }
    }
    if (first_error) {
        std::rethrow_exception(first_error);
    }
}

}  // namespace

Service::Service(Executor ex, FailureHandler on_failure, std::string name)
    : tasks_(std::move(ex), std::move(on_failure), std::move(name)) {}

asio::awaitable<void> Service::start() {
    if (running_) {
        co_return;
    }
    running_ = true;
    tasks_.open();
    std::exception_ptr failure;
    try {
        co_await on_start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // What on_start spawned before failing is no less stopped than what it had begun.
        running_ = false;
        co_await tasks_.stop();
        std::rethrow_exception(failure);
    }
    if (!running_) {
        // A stop came while on_start ran: it stopped what had started by then, and what
        // on_start started after it (a child, the group it opened) is stopped now, so that
        // nothing outlives the stop unowned.
        co_await tasks_.stop();
        co_await on_stop();
    }
}

asio::awaitable<void> Service::stop() {
    if (!running_) {
        co_return;
    }
    running_ = false;
    co_await tasks_.stop();
    co_await on_stop();
}

asio::awaitable<void> MultiService::add_service(std::shared_ptr<Service> child) {
    if (std::find(children_.begin(), children_.end(), child) != children_.end()) {
        throw std::logic_error("service added twice");
    }
    children_.push_back(child);
    if (running()) {
        co_await child->start();
    }
}

asio::awaitable<void> MultiService::remove_service(const std::shared_ptr<Service>& child) {
    auto it = std::find(children_.begin(), children_.end(), child);
    if (it == children_.end()) {
        co_return;
    }
    auto kept = *it;
    children_.erase(it);
    if (running()) {
        co_await kept->stop();
    }
}

asio::awaitable<void> MultiService::on_start() {
    // Copy: a child's start may add or remove siblings.
    auto children = children_;
    std::vector<std::shared_ptr<Service>> started;
    std::exception_ptr error;
    for (auto& child : children) {
        // Stopped while an earlier child started: the rest are not started at all.
        if (!running()) break;
        try {
            co_await child->start();
        } catch (...) {
            error = std::current_exception();
            break;
        }
        started.push_back(child);
    }
    if (!error) {
        co_return;
    }
    // The start failed: undo it, so that the caller sees a stopped parent with stopped
    // children. The caller gets the failure that caused the rollback; a failure of the
    // rollback itself has nobody else to go to.
    try {
        co_await stop_in_reverse(std::move(started));
    } catch (...) {
        report_unhandled_failure(std::current_exception());
    }
    std::rethrow_exception(error);
}

asio::awaitable<void> MultiService::on_stop() { co_await stop_in_reverse(children_); }

}  // namespace cedar::async
