// Services: things with an asynchronous start and stop, arranged in a tree.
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

#include <memory>
#include <string>
#include <vector>

namespace cedar::async {

class Service {
public:
    virtual ~Service() = default;

    asio::awaitable<void> start();
    asio::awaitable<void> stop();
    bool running() const { return running_; }

protected:
    // The service's own work; `running()` is already true in on_start and already false in
    // on_stop.
    virtual asio::awaitable<void> on_start() { co_return; }
    virtual asio::awaitable<void> on_stop() { co_return; }

private:
    bool running_ = false;
};

class MultiService : public Service {
public:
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
