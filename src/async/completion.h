// Completion<T>: a result that is not known yet and that any number of coroutines can await.
//
// It completes once, with a value, with an exception, or by being cancelled (which is an
// exception of type `Cancelled`). Awaiting a finished Completion yields its outcome at once.
// A Completion is a cheap handle: copies share the same result. Cancelling the coroutine that
// awaits it abandons only that waiter; the result and the other waiters are unaffected.
#pragma once

#include "async/asio.h"
#include "async/cancelled.h"
#include "async/wakeup.h"

#include <memory>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace cedar::async {

template <class T>
class Completion {
    struct Empty {};
    using Value = std::conditional_t<std::is_void_v<T>, Empty, T>;

    struct State {
        explicit State(Executor ex) : wakeup(ex) {}
        Wakeup wakeup;
        std::variant<std::monostate, Value, std::exception_ptr> outcome;
    };

public:
    explicit Completion(Executor ex) : state_(std::make_shared<State>(ex)) {}

    // A Completion that has already finished with `value`.
    template <class U = T>
        requires(!std::is_void_v<U>)
    static Completion ready(Executor ex, U value) {
        Completion c(ex);
        c.set_value(std::move(value));
        return c;
    }
    static Completion ready(Executor ex)
        requires std::is_void_v<T>
    {
        Completion c(ex);
        c.set_value();
        return c;
    }
    static Completion failed(Executor ex, std::exception_ptr error) {
        Completion c(ex);
        c.set_exception(std::move(error));
        return c;
    }

    bool done() const { return state_->outcome.index() != 0; }
    bool failed() const { return state_->outcome.index() == 2; }

    template <class U = T>
        requires(!std::is_void_v<U>)
    void set_value(U value) {
        finish(Value(std::move(value)));
    }
    void set_value()
        requires std::is_void_v<T>
    {
        finish(Empty{});
    }
    void set_exception(std::exception_ptr error) { finish(std::move(error)); }
    void cancel() { set_exception(std::make_exception_ptr(Cancelled())); }

    // The outcome of a finished Completion, without waiting; a logic error while pending.
    T get() const {
        if (!done()) {
            throw std::logic_error("Completion is still pending");
        }
        if (auto* error = std::get_if<std::exception_ptr>(&state_->outcome)) {
            std::rethrow_exception(*error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::get<Value>(state_->outcome);
        }
    }

    // Completes with the outcome; a value is copied to every waiter.
    asio::awaitable<T> wait() const { return wait_on(state_); }

private:
    // A static coroutine so that the frame owns the state: the handle may be gone before the
    // returned awaitable first runs.
    static asio::awaitable<T> wait_on(std::shared_ptr<State> state) {
        co_await state->wakeup.wait();
        if (auto* error = std::get_if<std::exception_ptr>(&state->outcome)) {
            std::rethrow_exception(*error);
        }
        if constexpr (!std::is_void_v<T>) {
            co_return std::get<Value>(state->outcome);
        }
    }

    template <class Outcome>
    void finish(Outcome outcome) {
        if (done()) {
            throw std::logic_error("Completion finished twice");
        }
        state_->outcome = std::move(outcome);
        state_->wakeup.wake();
    }

    std::shared_ptr<State> state_;
};

}  // namespace cedar::async
