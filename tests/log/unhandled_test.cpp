#include "log/unhandled.h"

#include "async/task_group.h"
#include "log/log.h"
#include "support/loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>

namespace cedar::log {
namespace {

using json = nlohmann::ordered_json;

asio::awaitable<void> fail_with(std::string text) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error(text);
}

// A child failure that its group has no handler for reaches the log, or, while nothing is
// logged, the fallback stream; a cancellation is nobody's failure and goes nowhere.
TEST(UnhandledFailures, reach_the_log_or_else_the_fallback_stream) {
    std::ostringstream fallback;
    log_unhandled_failures(fallback);
    asio::io_context io;
    async::TaskGroup group(io.get_executor());

    std::ostringstream logged;
    start_logging({std::make_shared<StreamDestination>(logged)});
    group.spawn(fail_with("disk on fire"));
    testing::run(io, group.join());
    stop_logging();
    auto entry = json::parse(logged.str());
    EXPECT_EQ(entry["message"], "async:unhandled-failure");
    EXPECT_EQ(entry["error"], "std::runtime_error");
    EXPECT_EQ(entry["reason"], "disk on fire");

    group.spawn(fail_with("no log URI:DIR2:aaaaaaaaaaaaaaaaaaaaaaaaaa:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbba"));
    auto cancelled = group.spawn(async::Completion<void>(io.get_executor()).wait());
    testing::run_ready(io);
    cancelled.cancel();
    testing::run(io, group.join());
    EXPECT_EQ(fallback.str(), "Unhandled failure (std::runtime_error): no log [REDACTED]\n");

    async::set_unhandled_failure_handler({});
}

}  // namespace
}  // namespace cedar::log
