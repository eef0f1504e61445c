// Services: things with an asynchronous start and stop, arranged in a tree.
//
// Every service owns a task group for its coroutines (`tasks()`), and every service stops it the
// same way: `stop()` closes the group, cancels what runs in it and waits for it, and only then
// calls on_stop, which stops what the service holds besides (its child services, its queues).
// Nothing spawned into a stopped service's group runs: the spawn fails with the cancellation
// until `start()` opens the group again.
//
// A stop asked for while the start runs stops what has started by then; the start, once its
// on_start returns, stops again what on_start went on to start (on_stop may thus run twice), and
// a MultiService starts no further child. The start then returns with the service stopped.
//
// A service whose start fails is left stopped (its on_stop is not called: on_start undoes
// what it had begun before failing) and the failure reaches the caller of `start`. A failing
// stop still leaves the service stopped.
//
// A MultiService starts its children in the order they were added and stops them in reverse
// order, waiting for each child's stop before stopping the next. When a child fails to start,
// the children started before it are stopped again, in reverse order, and the start fails. A
// stop stops every child even when some fail, then reports the first failure. A child added
// to a running parent starts at once; a child removed from a running parent is stopped.
#pragma once

#include "async/asio.h"
#include "async/task_group.h"

#include <memory>
#include <string>
#include <vector>

namespace cedar::async {

class Service {
public:
    // `on_failure` receives the failures of the service's coroutines (by default the
    // process-wide handler); `name` names its group when a shutdown reports what still runs.
    explicit Service(Executor ex, FailureHandler on_failure = {}, std::string name = {});
    virtual ~Service() = default;

    asio::awaitable<void> start();
    asio::awaitable<void> stop();
    bool running() const { return running_; }

protected:
    // The service's own work; `running()` is already true in on_start and already false in
    // on_stop.
    virtual asio::awaitable<void> on_start() { co_return; }
    virtual asio::awaitable<void> on_stop() { co_return; }

    TaskGroup& tasks() { return tasks_; }
    Executor executor() const { return tasks_.executor(); }

private:
    bool running_ = false;
    TaskGroup tasks_;
};

class MultiService : public Service {
public:
    explicit MultiService(Executor ex, std::string name = {}) : Service(std::move(ex), {}, std::move(name)) {}

    asio::awaitable<void> add_service(std::shared_ptr<Service> child);
    asio::awaitable<void> remove_service(const std::shared_ptr<Service>& child);
    const std::vector<std::shared_ptr<Service>>& services() const { return children_; }

protected:
    asio::awaitable<void> on_start() override;
    asio::awaitable<void> on_stop() override;

private:
    std::vector<std::shared_ptr<Service>> children_;
};

}  // namespace cedar::async
