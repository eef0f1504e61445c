// WorkQueue: requests taken in the order they were made by a fixed number of worker
// coroutines; with one worker, each is handled strictly after the one before.
//
// The folder's snapshot creation goes through a queue of one worker, so that within a folder no
// two snapshots are created at the same time; its uploads go through a queue of several, whose
// requests may run side by side and end in any order. `push` queues a request and returns the
// Completion that a worker completes with the request's result or failure. A failure of one
// request goes to its requester only; the worker goes on with the next. Nothing is retried here.
//
// `stop()` ends the workers: requests being worked on are cancelled (their requesters receive a
// cancellation), and requests still queued are completed with a cancellation too, so that no
// requester waits for ever. They are not remembered; whatever must survive a stop lives in the
// folder database. A stopped queue can be started again.
//
// Runs on the loop thread; `work` must not outlive the queue's owner, which stops the queue
// before it goes away.
#pragma once

#include "async/asio.h"
#include "async/cancelled.h"
#include "async/completion.h"
#include "async/task_group.h"
#include "async/wakeup.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace cedar::engine {

template <class Request, class Result>
class WorkQueue {
public:
    using Work = std::function<asio::awaitable<Result>(const Request&)>;
    // Told about each failed request (after its requester was); for logging.
    using FailureObserver = std::function<void(const Request&, std::exception_ptr)>;

    WorkQueue(async::Executor ex, Work work, FailureObserver on_failure = {}, std::size_t workers = 1)
        : ex_(ex), work_(std::move(work)), on_failure_(std::move(on_failure)), workers_(workers), tasks_(ex) {}

    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    async::Completion<Result> push(Request request) {
        async::Completion<Result> done(ex_);
        queue_.emplace_back(std::move(request), done);
        // Every idle worker looks again; those that find nothing wait anew.
        if (auto wakeup = std::exchange(wakeup_, nullptr)) {
            wakeup->wake();
        }
        return done;
    }

    void start() {
        if (running_) {
            return;
        }
        running_ = true;
        tasks_.open();
        for (std::size_t i = 0; i < workers_; ++i) {
            tasks_.spawn(run());
        }
    }

    asio::awaitable<void> stop() {
        running_ = false;
        co_await tasks_.stop();
        // Queued requests are dropped; their requesters learn it instead of waiting for ever.
        auto abandoned = std::move(queue_);
        queue_.clear();
        for (auto& [request, done] : abandoned) {
            if (!done.done()) {
                done.cancel();
            }
        }
    }

    bool running() const { return running_; }
    std::size_t queued() const { return queue_.size(); }
    bool busy() const { return working_ > 0; }

private:
    asio::awaitable<void> run() {
        while (running_) {
            if (queue_.empty()) {
                if (!wakeup_) {
                    wakeup_ = std::make_shared<async::Wakeup>(ex_);
                }
                auto wakeup = wakeup_;
                co_await wakeup->wait();
                continue;
            }
            auto [request, done] = std::move(queue_.front());
            queue_.pop_front();
            ++working_;
            std::exception_ptr error;
            try {
                auto result = co_await work_(request);
                --working_;
                done.set_value(std::move(result));
                continue;
            } catch (...) {
                error = std::current_exception();
            }
            --working_;
            if (!running_ && async::is_cancellation(error)) {
                // The stop that ended this request ends the worker too.
                done.cancel();
                co_return;
            }
            done.set_exception(error);
            if (on_failure_) {
                on_failure_(request, error);
            }
        }
    }

    async::Executor ex_;
    Work work_;
    FailureObserver on_failure_;
    std::deque<std::pair<Request, async::Completion<Result>>> queue_;
    std::size_t workers_;
    // Shared by the workers waiting for a request; replaced once used.
    std::shared_ptr<async::Wakeup> wakeup_;
    bool running_ = false;
    std::size_t working_ = 0;
    async::TaskGroup tasks_;
};

// BatchWorkQueue: like a WorkQueue of one worker, but the worker takes every request queued
// when it is free (at most `max_batch`) and hands them over together, so that work they share
// (one flush of many files) is done once. `work` returns one outcome per request, in order: a
// result, or the failure of that request alone. A failure of the whole call fails every
// request of the batch. `stop()` behaves as a WorkQueue's.
template <class Request, class Result>
class BatchWorkQueue {
public:
    struct Outcome {
        Result value{};
        std::exception_ptr error;
    };
    using Work = std::function<asio::awaitable<std::vector<Outcome>>(std::vector<Request>)>;
    using FailureObserver = std::function<void(const Request&, std::exception_ptr)>;

    BatchWorkQueue(async::Executor ex, Work work, FailureObserver on_failure, std::size_t max_batch)
        : ex_(ex), work_(std::move(work)), on_failure_(std::move(on_failure)), max_batch_(max_batch), tasks_(ex) {}

    BatchWorkQueue(const BatchWorkQueue&) = delete;
    BatchWorkQueue& operator=(const BatchWorkQueue&) = delete;

    async::Completion<Result> push(Request request) {
        async::Completion<Result> done(ex_);
        queue_.emplace_back(std::move(request), done);
        if (auto wakeup = std::exchange(wakeup_, nullptr)) {
            wakeup->wake();
        }
        return done;
    }

    void start() {
        if (running_) {
            return;
        }
        running_ = true;
        tasks_.open();
        tasks_.spawn(run());
    }

    asio::awaitable<void> stop() {
        running_ = false;
        co_await tasks_.stop();
        auto abandoned = std::move(queue_);
        queue_.clear();
        for (auto& [request, done] : abandoned) {
            if (!done.done()) {
                done.cancel();
            }
        }
        for (auto& done : std::exchange(working_, {})) {
            if (!done.done()) done.cancel();
        }
    }

    std::size_t queued() const { return queue_.size(); }

private:
    asio::awaitable<void> run() {
        while (running_) {
            if (queue_.empty()) {
                wakeup_ = std::make_shared<async::Wakeup>(ex_);
                auto wakeup = wakeup_;
                co_await wakeup->wait();
                continue;
            }
            std::vector<Request> requests;
            working_.clear();
            while (!queue_.empty() && requests.size() < max_batch_) {
                requests.push_back(std::move(queue_.front().first));
                working_.push_back(queue_.front().second);
                queue_.pop_front();
            }
            // Kept for the failure observer: the work takes the requests.
            auto copies = requests;
            std::vector<Outcome> outcomes;
            std::exception_ptr error;
            try {
                outcomes = co_await work_(std::move(requests));
            } catch (...) {
                error = std::current_exception();
            }
            auto done = std::exchange(working_, {});
            if (error && !running_ && async::is_cancellation(error)) {
                for (auto& one : done) one.cancel();
                co_return;
            }
            for (std::size_t i = 0; i < done.size(); ++i) {
                auto failure = error ? error
                               : i < outcomes.size() ? outcomes[i].error
                                                     : std::make_exception_ptr(std::logic_error("no outcome"));
                if (failure) {
                    done[i].set_exception(failure);
                    if (on_failure_) on_failure_(copies[i], failure);
                } else {
                    done[i].set_value(std::move(outcomes[i].value));
                }
            }
        }
    }

    async::Executor ex_;
    Work work_;
    FailureObserver on_failure_;
    std::size_t max_batch_;
    std::deque<std::pair<Request, async::Completion<Result>>> queue_;
    std::vector<async::Completion<Result>> working_;
    std::shared_ptr<async::Wakeup> wakeup_;
    bool running_ = false;
    async::TaskGroup tasks_;
};

}  // namespace cedar::engine
