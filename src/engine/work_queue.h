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
#include <utility>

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

}  // namespace cedar::engine
