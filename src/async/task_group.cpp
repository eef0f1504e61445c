/*
 * Keeps track of the coroutines a group has running and settles what happens when one ends, fails
 * or is told to stop. The bookkeeping lives in a shared core: a spawn inserts its child there, and
 * the completion handler takes it out through finish_child, which routes a real failure to a sink
 * and completes the result that join waits on. The failure handler, its counter and the registry
 * of cores are process-wide and unlocked, so they belong to the loop thread.
 */
#include "async/task_group.h"

#include "async/cancelled.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace cedar::async {

namespace {

FailureHandler& unhandled_handler() {
    static FailureHandler handler;
    return handler;
}

std::size_t& unhandled_count() {
    static std::size_t count = 0;
    return count;
}

}  // namespace

// The part of a group that its children's completion handlers hold on to, so that a child
// finishing after its group was destroyed touches nothing that is gone.
struct TaskGroup::Core {
    Core(FailureHandler handler, std::string group_name)
        : on_failure(std::move(handler)), name(std::move(group_name)) {
        live_cores().insert(this);
    }
    // Runs when the group and the last completion handler have let go, so a destroyed group with
    // lingering children is still listed until they end.
    ~Core() { live_cores().erase(this); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Every core of the process, for `describe_running_tasks`; the loop thread is the only user.
    static std::set<const Core*>& live_cores() {
        static std::set<const Core*> cores;
        return cores;
    }

    FailureHandler on_failure;
    std::string name;
    // A list, because each completion handler keeps an iterator to its own child, which must stay
    // valid while siblings come and go.
    std::list<Child> children;
    // Created by the first join that finds children, shared by later joins, and reset when the
    // last child ends.
    std::optional<Completion<void>> idle;
    bool attached = true;
    bool closed = false;
};

void set_unhandled_failure_handler(FailureHandler handler) { unhandled_handler() = std::move(handler); }

void report_unhandled_failure(std::exception_ptr error) {
    ++unhandled_count();
    if (auto& handler = unhandled_handler()) {
        handler(std::move(error));
    }
}

void report_failure(const FailureHandler& sink, std::exception_ptr error) {
    if (sink) {
        sink(std::move(error));
    } else {
        report_unhandled_failure(std::move(error));
    }
}

std::size_t unhandled_failure_count() { return unhandled_count(); }

std::vector<std::string> describe_running_tasks() {
    std::vector<std::string> lines;
    for (const auto* core : TaskGroup::Core::live_cores()) {
        if (core->children.empty()) {
            continue;
        }
        auto name = core->name.empty() ? std::string("unnamed task group") : core->name;
        lines.push_back(fmt::format("{}: {} running{}", name, core->children.size(),
                                    core->attached ? "" : " (its owner is gone)"));
    }
    return lines;
}

TaskGroup::TaskGroup(Executor ex, FailureHandler on_failure, std::string name)
    : ex_(std::move(ex)), core_(std::make_shared<Core>(std::move(on_failure), std::move(name))) {}

TaskGroup::~TaskGroup() {
    // A child whose result is set stays listed until its completion handler runs, so it is not
    // counted: three listed with one done are reported as 2.
    auto running = std::count_if(core_->children.begin(), core_->children.end(),
                                 [](const Child& child) { return !child->done(); });
    core_->attached = false;
    if (running == 0) {
        return;
    }
    cancel();
    report_unhandled_failure(std::make_exception_ptr(std::logic_error(
        fmt::format("task group {}destroyed with {} running tasks",
                    core_->name.empty() ? "" : core_->name + " ", running))));
}

std::list<TaskGroup::Child>::iterator TaskGroup::add_child(Child child) {
    return core_->children.insert(core_->children.end(), std::move(child));
}

void TaskGroup::finish_child(const std::shared_ptr<Core>& core, std::list<Child>::iterator child,
                             std::exception_ptr error) {
    // Erased before the failure is reported, so a sink that looks at the group no longer finds
    // this child.
    core->children.erase(child);
    if (error && !is_cancellation(error)) {
        if (core->attached) {
            report_failure(core->on_failure, error);
        } else {
            report_unhandled_failure(error);
        }
    }
    // Tested after the report: if the sink spawned a new child, the joiners go on waiting for that
    // one too. The slot is emptied before completing, so a later join gets a fresh Completion.
    if (core->children.empty() && core->idle) {
        auto idle = std::move(*core->idle);
        core->idle.reset();
        idle.set_value();
    }
}

bool TaskGroup::closed() const { return core_->closed; }

void TaskGroup::close() { core_->closed = true; }

void TaskGroup::open() { core_->closed = false; }

void TaskGroup::cancel() {
    // Copy the list: a child's cancellation handler may spawn into this group.
    std::vector<Child> children(core_->children.begin(), core_->children.end());
    for (auto& child : children) {
        child->cancel();
    }
}

asio::awaitable<void> TaskGroup::join() {
    auto core = core_;
    if (core->children.empty()) {
        co_return;
    }
    if (!core->idle) {
        core->idle.emplace(ex_);
    }
    // Waits on its own copy, because finish_child empties core->idle before completing it.
    auto idle = *core->idle;
    co_await idle.wait();
}

asio::awaitable<void> TaskGroup::stop() {
    close();
    cancel();
    co_await join();
}

std::size_t TaskGroup::size() const { return core_->children.size(); }

}  // namespace cedar::async
