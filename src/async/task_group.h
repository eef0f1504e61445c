// TaskGroup: the owner of concurrently running coroutines.
//
// Every coroutine of the code base is spawned into the task group of the object whose state it
// uses; stopping that object cancels its group and waits for it, so no coroutine outlives the
// `this` it points into and no frame is left for the io_context's destructor.
//
//   spawn(work)       starts `work` on the loop now (called on the loop thread, it may run
//                     up to its first suspension, or to its end, before `spawn` returns) and
//                     returns a Task<T> handle: its result as a Completion and a
//                     `cancel()` for this child alone. Dropping the handle changes nothing.
//   cancel()          delivers asio's terminal cancellation to every running child.
//   join()            completes when no child is running (at once when none is).
//   close()           closes the group: from then on a spawn does not start its work, and
//                     the Task it returns has already failed with Cancelled.
//   open()            opens a closed group again; only the start of its owner calls it.
//   stop()            close(), cancel(), then join(). The group stays closed.
//
// Failures are never lost: an exception that leaves a child is stored in its Task's result,
// and, unless it is a cancellation, also handed to the group's failure sink (by default the
// process-wide handler of `set_unhandled_failure_handler`, which the log layer points at the
// structured log). A closed group is closed for good (its owner's start alone re-opens it), so
// that nothing spawned after a stop, even by a child that is being cancelled, runs unowned. A
// new group is open.
//
// Runs on the loop thread. The group must outlive its children: owners `co_await stop()` (or
// `join()`) before they are destroyed. A group destroyed with children still running cancels
// them, detaches them from itself and reports a logic error through the failure handler.
#pragma once

#include "async/asio.h"
#include "async/cancelled.h"
#include "async/completion.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace cedar::async {

using FailureHandler = std::function<void(std::exception_ptr)>;

// The handler for failures that have no owner to go to. Without one installed, they are only
// counted (`unhandled_failure_count`), so that tests can see them.
void set_unhandled_failure_handler(FailureHandler handler);
void report_unhandled_failure(std::exception_ptr error);
// Hands `error` to `sink`, or to the process-wide handler when `sink` is empty: the fallback of
// every object that takes an optional failure sink.
void report_failure(const FailureHandler& sink, std::exception_ptr error);
std::size_t unhandled_failure_count();

// One line per task group of the process that has running children ("<name>: 2 running"),
// for a process that reports why it could not shut down.
std::vector<std::string> describe_running_tasks();

namespace detail {

// What a group keeps of each child: whether its work has ended and how to cancel it.
class ChildState {
public:
    virtual ~ChildState() = default;
    virtual bool done() const = 0;
    virtual void cancel() = 0;
};

}  // namespace detail

// A handle on one spawned coroutine: its outcome and a way to cancel it.
template <class T>
class Task {
public:
    struct State final : detail::ChildState {
        explicit State(Executor ex) : result(ex) {}
        Completion<T> result;
        asio::cancellation_signal signal;
        bool cancel_requested = false;

        bool done() const override { return result.done(); }
        void cancel() override {
            if (!result.done()) {
                cancel_requested = true;
                signal.emit(asio::cancellation_type::terminal);
            }
        }
    };

    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool done() const { return state_->done(); }
    void cancel() { state_->cancel(); }
    const Completion<T>& result() const { return state_->result; }
    asio::awaitable<T> wait() const { return state_->result.wait(); }

private:
    std::shared_ptr<State> state_;
};

class TaskGroup {
public:
    // `name` identifies the group when a shutdown reports what is still running.
    explicit TaskGroup(Executor ex, FailureHandler on_failure = {}, std::string name = {});
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    template <class T>
    Task<T> spawn(asio::awaitable<T> work) {
        auto state = std::make_shared<typename Task<T>::State>(ex_);
        if (closed()) {
            // The work is dropped unstarted: its frame never runs, so it needs no owner.
            state->result.set_exception(std::make_exception_ptr(Cancelled()));
            return Task<T>(state);
        }
        auto child = add_child(state);
        // The coroutine that runs is always a void wrapper, so results need not be
        // default-constructible (co_spawn completes a failed awaitable<T> with T()).
        asio::co_spawn(ex_, fill(std::move(work), state),
                       asio::bind_cancellation_slot(
                           state->signal.slot(), [core = core_, child](std::exception_ptr error) {
                               finish_child(core, child, error);
                           }));
        return Task<T>(state);
    }

    void cancel();
    asio::awaitable<void> join();
    void close();
    void open();
    asio::awaitable<void> stop();
    bool closed() const;

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    Executor executor() const { return ex_; }

private:
    friend std::vector<std::string> describe_running_tasks();

    using Child = std::shared_ptr<detail::ChildState>;
    struct Core;

    template <class T>
    static asio::awaitable<void> fill(asio::awaitable<T> work, std::shared_ptr<typename Task<T>::State> state) {
        try {
            // A child cancelled before it first ran (by its spawner at once, or by a stop in
            // the same turn) must not begin its work at all.
            if (state->cancel_requested) {
                throw Cancelled();
            }
            if constexpr (std::is_void_v<T>) {
                co_await std::move(work);
                state->result.set_value();
            } else {
                state->result.set_value(co_await std::move(work));
            }
        } catch (...) {
            state->result.set_exception(std::current_exception());
            throw;
        }
    }

    std::list<Child>::iterator add_child(Child child);
    static void finish_child(const std::shared_ptr<Core>& core, std::list<Child>::iterator child,
                             std::exception_ptr error);

    Executor ex_;
    std::shared_ptr<Core> core_;
};

}  // namespace cedar::async
