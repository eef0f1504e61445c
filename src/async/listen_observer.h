// ListenObserver: wraps a listening endpoint so that any number of parties can learn the
// outcome of its one listen call.
//
// `listen(factory)` asks the endpoint to listen; its caller receives the port, or nothing when
// listening failed: the failure goes only to the observers. `observe()` yields the stored
// answer at once, or waits for it; a failure stays stored and reaches every later observer.
#pragma once

#include "async/completion.h"

#include <functional>
#include <optional>

namespace cedar::async {

template <class Port, class Factory>
class ListenObserver {
public:
    using Endpoint = std::function<asio::awaitable<Port>(Factory)>;

    ListenObserver(Executor ex, Endpoint endpoint)
        : endpoint_(std::move(endpoint)), answer_(std::move(ex)) {}

    asio::awaitable<std::optional<Port>> listen(Factory factory) {
        try {
            Port port = co_await endpoint_(std::move(factory));
            answer_.set_value(port);
            co_return port;
        } catch (...) {
            answer_.set_exception(std::current_exception());
        }
        co_return std::nullopt;
    }

    // Waiting observers are released in the order in which they asked.
    asio::awaitable<Port> observe() const { return answer_.wait(); }
    bool answered() const { return answer_.done(); }

private:
    Endpoint endpoint_;
    Completion<Port> answer_;
};

}  // namespace cedar::async
