#include "async/lifecycle.h"
#include "async/service.h"
#include "support/loop.h"

#include <csignal>
#include <unistd.h>
#include <gtest/gtest.h>
#include <vector>

namespace cedar::async {
namespace {

using cedar::testing::run_ready;
using cedar::testing::start;

// Records its start and stop; a stop can be held open by a gate to show that the parent waits.
class Recorder : public Service {
public:
    Recorder(std::string name, std::vector<std::string>& log, std::optional<Completion<void>> stop_gate = {})
        : name_(std::move(name)), log_(log), stop_gate_(std::move(stop_gate)) {}

protected:
    asio::awaitable<void> on_start() override {
        log_.push_back("start " + name_);
        co_return;
    }
    asio::awaitable<void> on_stop() override {
        log_.push_back("stopping " + name_);
        if (stop_gate_) {
            co_await stop_gate_->wait();
        }
        log_.push_back("stopped " + name_);
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
    std::optional<Completion<void>> stop_gate_;
};

TEST(MultiService, starts_in_order_and_stops_in_reverse_waiting_for_each) {
    asio::io_context io;
    std::vector<std::string> log;
    Completion<void> gate(io.get_executor());
    MultiService parent;
    start(io, parent.add_service(std::make_shared<Recorder>("a", log)));
    start(io, parent.add_service(std::make_shared<Recorder>("b", log, gate)));
    start(io, parent.add_service(std::make_shared<Recorder>("c", log)));
    EXPECT_TRUE(log.empty());
    start(io, parent.start());
    EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "start c"}));
    log.clear();
    auto stopping = start(io, parent.stop());
    EXPECT_EQ(log, (std::vector<std::string>{"stopping c", "stopped c", "stopping b"}));
    gate.set_value();
    run_ready(io);
    EXPECT_EQ(log.back(), "stopped a");
    EXPECT_TRUE(stopping.done());
}

TEST(MultiService, child_added_to_running_parent_starts_and_removed_child_stops) {
    asio::io_context io;
    std::vector<std::string> log;
    MultiService parent;
    start(io, parent.start());
    auto child = std::make_shared<Recorder>("late", log);
    start(io, parent.add_service(child));
    EXPECT_TRUE(child->running());
    start(io, parent.remove_service(child));
    EXPECT_FALSE(child->running());
    EXPECT_EQ(log, (std::vector<std::string>{"start late", "stopping late", "stopped late"}));
    EXPECT_TRUE(parent.services().empty());
}

asio::awaitable<void> recording_hook(std::vector<std::string>& log, std::string name, Completion<void> gate) {
    log.push_back(name + " begins");
    co_await gate.wait();
    log.push_back(name + " ends");
}

TEST(Lifecycle, shutdown_waits_for_every_hook_in_order_then_stops_the_loop) {
    asio::io_context io;
    Lifecycle lifecycle(io);
    std::vector<std::string> log;
    Completion<void> gate(io.get_executor());
    lifecycle.add_before_shutdown([&] { return recording_hook(log, "first", gate); });
    lifecycle.add_before_shutdown([&]() -> asio::awaitable<void> { throw std::runtime_error("hook failed"); });
    lifecycle.add_before_shutdown([&] { return recording_hook(log, "third", Completion<void>::ready(io.get_executor())); });
    int failures = 0;
    lifecycle.set_failure_sink([&](std::exception_ptr) { ++failures; });
    lifecycle.watch_signals();
    std::raise(SIGTERM);
    // Keep the loop from running dry while the first hook waits.
    asio::steady_timer release(io, std::chrono::milliseconds(20));
    release.async_wait([&](auto) { gate.set_value(); });
    io.run();
    EXPECT_TRUE(lifecycle.finished().done());
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"first begins", "first ends", "third begins", "third ends"}));
    lifecycle.request_shutdown();
}

TEST(Lifecycle, end_of_standard_input_begins_shutdown) {
    // Put a pipe in place of standard input for the duration of the test.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);

    asio::io_context io;
    Lifecycle lifecycle(io);
    bool hook_ran = false;
    lifecycle.add_before_shutdown([&]() -> asio::awaitable<void> {
        hook_ran = true;
        co_return;
    });
    lifecycle.watch_stdin();
    ASSERT_EQ(::write(fds[1], "data", 4), 4);
    run_ready(io);
    EXPECT_FALSE(lifecycle.shutting_down());
    ::close(fds[1]);
    io.restart();
    io.run();
    EXPECT_TRUE(hook_ran);

    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
}

}  // namespace
}  // namespace cedar::async
