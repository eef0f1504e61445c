// Helpers for tests that drive the event loop by hand: start coroutines, run what is ready,
// and inspect their outcome without sleeping.
//
// Coroutines that a test starts belong to the task group of its io_context (`tasks(io)`), an
// io_context service: it lives exactly as long as the io_context. When the io_context goes
// away with some of them still waiting, they are cancelled while their frames still exist and
// the frames are then destroyed with the io_context's queued handlers, after the objects of the
// test that they point into are gone; a test that cares waits for its coroutines or stops the
// group with `run(io, tasks(io).stop())`.
#pragma once

#include "async/asio.h"
#include "async/task_group.h"

#include <boost/asio/execution_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace cedar::testing {

// Runs every handler that is ready now. Call between steps of a test.
inline void run_ready(asio::io_context& io) {
    io.restart();
    io.poll();
}

class TestTasks final : public asio::execution_context::service {
public:
    using key_type = TestTasks;
    static inline asio::execution_context::id id;

    explicit TestTasks(asio::execution_context& context)
        : service(context),
          // Failures stay in each Task's result, where the test looks for them.
          group_(std::in_place, static_cast<asio::io_context&>(context).get_executor(),
                 [](std::exception_ptr) {}, "test") {}

    async::TaskGroup& group() { return *group_; }

private:
    // Called by ~io_context before it destroys its queued handlers: the frames of children
    // that are still waiting exist now and can be cancelled; afterwards they do not.
    void shutdown() override { group_.reset(); }

    std::optional<async::TaskGroup> group_;
};

// The task group that `start` and `run` spawn into.
inline async::TaskGroup& tasks(asio::io_context& io) { return asio::use_service<TestTasks>(io).group(); }

// Starts `work` and runs whatever became ready, so the coroutine has gone as far as it can.
template <class T>
async::Task<T> start(asio::io_context& io, asio::awaitable<T> work) {
    auto task = tasks(io).spawn(std::move(work));
    run_ready(io);
    return task;
}

// Runs the loop until `work` finishes and returns its result (or throws its failure).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
    auto task = tasks(io).spawn(std::move(work));
    io.restart();
    while (!task.done() && io.run_one() > 0) {
    }
    if (!task.done()) {
        throw std::runtime_error("loop ran out of work before the coroutine finished");
    }
    return task.result().get();
}

// Runs the loop until `done()` holds, for waits on something outside the loop's control (a
// node's answer, another process). The guard only stops a hang: reaching it fails the test and
// returns false.
inline bool until(asio::io_context& io, const std::function<bool()>& done,
                  std::chrono::steady_clock::duration guard = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    io.restart();
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ADD_FAILURE() << "timed out waiting for a condition";
            return false;
        }
        io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    return true;
}

}  // namespace cedar::testing
