// Structured logging: a stream of entries recording actions (work with a start and an end,
// nested inside one another) and single messages, each with a type name and named fields.
//
// Entries are written only while at least one destination is registered (the command line
// adds them for `--log-fd`); otherwise every entry is discarded at the cost of one check.
// Each entry is one JSON object on one line:
//
//   {"time": 1702440000.25, "task": "<uuid>", "level": [1, 2],
//    "action": "downloader:poll-collective", "status": "started", "fields": {...}}
//   {"time": ..., "task": ..., "level": [1, 3], "message": "remote-cache:cached", "fields": {...}}
//
// "task" names the tree of entries the entry belongs to and "level" is its position in that
// tree (an action at [1] writes its start at [1, 1], its children at [1, 2], [1, 3], ... and its
// end after them). An action ends with "status" "succeeded" (with its success fields) or
// "failed" (with "error", the failure's type, and "reason", its text).
//
// Secrets never reach a destination: every entry passes through `redact` (log/redact.h) on its
// way out, which removes capability strings, key material and registered secrets such as
// invite codes. Code should still not log them; the filter is the last line of defence.
//
// Everything runs on the event-loop thread; nothing here is locked.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/asio.h"

namespace cedar::log {

// Named fields of an entry, in the order given.
using Fields = nlohmann::ordered_json;

// Somewhere entries go. `write` receives one complete line (with its "\n").
class Destination {
public:
    virtual ~Destination() = default;
    virtual void write(std::string_view line) = 0;
};

// Writes to a stream the program already has (the command's output or error stream).
class StreamDestination final : public Destination {
public:
    explicit StreamDestination(std::ostream& stream) : stream_(stream) {}
    void write(std::string_view line) override;

private:
    std::ostream& stream_;
};

// Writes to an open file descriptor. The descriptor is duplicated so that the destination owns
// what it closes; a descriptor that is not open fails here with the system's error.
class FdDestination final : public Destination {
public:
    explicit FdDestination(int fd);
    ~FdDestination() override;
    FdDestination(const FdDestination&) = delete;
    FdDestination& operator=(const FdDestination&) = delete;
    void write(std::string_view line) override;

private:
    int fd_;
};

// Position of an entry: which task and where in its tree. Actions hand out the positions of
// their children in order.
class Context {
public:
    // A new task of its own.
    Context();

    const std::string& task() const { return task_; }
    const std::vector<int>& level() const { return level_; }

    // The next position below this one.
    Context next_child();

private:
    friend class Logger;
    Context(std::string task, std::vector<int> level) : task_(std::move(task)), level_(std::move(level)) {}

    std::string task_;
    std::vector<int> level_;
    int children_ = 0;
};

// The process's destinations and the task every entry of the run is nested in (if any).
class Logger {
public:
    static Logger& instance();

    bool enabled() const { return !destinations_.empty(); }
    void add_destination(std::shared_ptr<Destination> destination);
    void remove_destinations();

    // Writes `entry` (an object, without time, task and level) at position `where`.
    void write(const Context& where, nlohmann::ordered_json entry);

    // Where an entry without a parent goes: below the run's task when one was begun, else into
    // a new task of its own (for a message, its first position; for an action, its root).
    Context top_level();
    Context top_level_action();
    void set_root(std::shared_ptr<class Action> root) { root_ = std::move(root); }
    std::shared_ptr<class Action> release_root() { return std::move(root_); }

private:
    Logger();

    std::vector<std::shared_ptr<Destination>> destinations_;
    std::shared_ptr<class Action> root_;
};

// One action: writes its start when made and its end once, when it finishes or fails (or,
// if neither was called, when destroyed: "succeeded", or "failed" when an exception is
// unwinding through its scope).
class Action {
public:
    // A top-level action (nested in the run's task when there is one).
    explicit Action(std::string type, Fields fields = Fields::object());
    // A child of `parent`.
    Action(Action& parent, std::string type, Fields fields = Fields::object());
    ~Action();
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

    const std::string& type() const { return type_; }

    // Fields written with the "succeeded" end entry.
    void add_success_fields(const Fields& fields);

    void finish();
    void fail(std::exception_ptr error);
    bool finished() const { return finished_; }

    // A message nested in this action.
    void message(std::string type, Fields fields = Fields::object());

    Context next_child() { return context_.next_child(); }

private:
    friend void start_logging(std::vector<std::shared_ptr<Destination>>, std::optional<Fields>);
    Action(Context where, std::string type, Fields fields);
    void start(Fields fields);

    Context context_;
    std::string type_;
    Fields success_fields_ = Fields::object();
    bool finished_ = false;
    int uncaught_at_start_;
};

// Begins writing entries to `destinations`. With `task_fields`, one task of type
// "cedar-folder:command" carrying those fields is begun first, and every later entry is
// nested in it.
void start_logging(std::vector<std::shared_ptr<Destination>> destinations,
                   std::optional<Fields> task_fields = std::nullopt);

// Ends the task (if any) and removes the destinations; entries are discarded from then on.
void stop_logging();

// A message at the top level (nested in the run's task when there is one).
void message(std::string type, Fields fields = Fields::object());

// The type and text of a failure, as an action's "failed" entry records them.
std::string error_type(const std::exception_ptr& error);
std::string error_text(const std::exception_ptr& error);

// Logs a failure that was caught and handled (a periodic service's error, an API error
// mapping): a message of type "failure" with the error's type and text.
void failure(const std::exception_ptr& error, Fields fields = Fields::object());

// Runs the work that `make_work(action)` returns inside an action of `type`, for work that
// wants its action (to add success fields or nest children under it): the action starts before
// `make_work` is called and ends with success when the work completes, or with failure
// (recording the error) when it fails; the failure is then rethrown. `parent`, when given, must
// outlive the call.
template <class MakeWork>
auto log_coroutine_with(std::string type, Fields fields, MakeWork make_work, Action* parent = nullptr)
    -> decltype(make_work(std::declval<Action&>())) {
    using Awaitable = decltype(make_work(std::declval<Action&>()));
    using T = typename Awaitable::value_type;
    auto action = parent ? std::make_unique<Action>(*parent, std::move(type), std::move(fields))
                         : std::make_unique<Action>(std::move(type), std::move(fields));
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await make_work(*action);
            result.emplace();
        } else {
            result.emplace(co_await make_work(*action));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        action->fail(error);
        std::rethrow_exception(error);
    }
    action->finish();
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*result);
    }
}

// As `log_coroutine_with`, for work that does not need its action.
template <class T>
asio::awaitable<T> log_coroutine(std::string type, Fields fields, asio::awaitable<T> work,
                                 Action* parent = nullptr) {
    return log_coroutine_with(
        std::move(type), std::move(fields), [work = std::move(work)](Action&) mutable { return std::move(work); },
        parent);
}

}  // namespace cedar::log
