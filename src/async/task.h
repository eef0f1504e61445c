// DetachedTask<T> (being replaced by TaskGroup, task_group.h): a coroutine started on the loop now, whose result can be awaited as a Completion
// and which can be cancelled from outside.
//
// `cancel()` delivers asio's terminal cancellation to whatever the coroutine awaits at that
// moment; a coroutine that ignores it simply runs to the end. The Task object may be dropped
// at any time: the coroutine keeps running and keeps its own state alive.
#pragma once

#include "async/asio.h"
#include "async/completion.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace cedar::async {

template <class T>
class DetachedTask {
    struct State {
        explicit State(Executor ex) : result(ex) {}
        Completion<T> result;
        asio::cancellation_signal signal;
    };

public:
    DetachedTask(Executor ex, asio::awaitable<T> work) : state_(std::make_shared<State>(ex)) {
        auto state = state_;
        if constexpr (std::is_void_v<T>) {
            asio::co_spawn(ex, std::move(work),
                           asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                               if (e) {
                                   state->result.set_exception(e);
                               } else {
                                   state->result.set_value();
                               }
                           }));
        } else {
            asio::co_spawn(ex, std::move(work),
                           asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e, T value) {
                               if (e) {
                                   state->result.set_exception(e);
                               } else {
                                   state->result.set_value(std::move(value));
                               }
                           }));
        }
    }

    bool done() const { return state_->result.done(); }
    void cancel() {
        if (!done()) {
            state_->signal.emit(asio::cancellation_type::terminal);
        }
    }
    const Completion<T>& result() const { return state_->result; }
    asio::awaitable<T> wait() const { return state_->result.wait(); }

private:
    std::shared_ptr<State> state_;
};

template <class T>
DetachedTask<T> spawn(Executor ex, asio::awaitable<T> work) {
    return DetachedTask<T>(ex, std::move(work));
}

}  // namespace cedar::async
