// Cooperator: runs long work (walking a folder, copying a file) in slices, returning to the
// event loop between slices so that timers, sockets and other work keep moving.
//
// A slice calls the step function until it reports that the work is done or the slice's time
// budget is spent. `stop()` abandons the remaining work of every running and later `run`,
// which then end with `Cancelled`.
#pragma once

#include "async/asio.h"

#include <functional>

namespace cedar::async {

class Cooperator {
public:
    // Returns true while more work remains.
    using Step = std::function<bool()>;

    explicit Cooperator(Executor ex, double slice_seconds = 0.01)
        : ex_(std::move(ex)), slice_seconds_(slice_seconds) {}

    asio::awaitable<void> run(Step step);

    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }

private:
    Executor ex_;
    double slice_seconds_;
    bool stopped_ = false;
};

}  // namespace cedar::async
