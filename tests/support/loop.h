// Helpers for tests that drive the event loop by hand: start coroutines, run what is ready,
// and inspect their outcome without sleeping.
#pragma once

#include "async/asio.h"
#include "async/task.h"

namespace cedar::testing {

// Runs every handler that is ready now. Call between steps of a test.
inline void run_ready(asio::io_context& io) {
    io.restart();
    io.poll();
}

template <class T>
async::DetachedTask<T> start(asio::io_context& io, asio::awaitable<T> work) {
    auto task = async::spawn(io.get_executor(), std::move(work));
    run_ready(io);
    return task;
}

// Runs the loop until `work` finishes and returns its result (or throws its failure).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
    auto task = async::spawn(io.get_executor(), std::move(work));
    io.restart();
    while (!task.done() && io.run_one() > 0) {
    }
    if (!task.done()) {
        throw std::runtime_error("loop ran out of work before the coroutine finished");
    }
    return task.result().get();
}

}  // namespace cedar::testing
