// The waiting listings of the node's long poll, without a node: a notification wakes only the
// directory's waiters, a change nobody notifies is still seen, a full house answers at once,
// and a cancelled wait leaves no waiter behind.
#include "grove/generation_waits.h"

#include "support/loop.h"

#include <gtest/gtest.h>

#include <map>

namespace cedar::grove {
namespace {

using testing::start;
using testing::until;

class GenerationWaitsTest : public ::testing::Test {
protected:
    // A wait still running when a test fails ends here, while the waits it points into exist.
    void TearDown() override {
        testing::tasks(io_).cancel();
        io_.restart();
        io_.poll();
    }

    GenerationWaits::Current current(const std::string& directory) {
        return [this, directory]() -> asio::awaitable<std::optional<std::int64_t>> {
            co_return generations_[directory];
        };
    }
    async::Task<std::optional<std::int64_t>> wait(const std::string& directory, std::chrono::milliseconds timeout) {
        return start(io_, waits_.wait(directory, generations_[directory], timeout, current(directory)));
    }

    asio::io_context io_;
    GenerationWaits waits_{io_.get_executor(), 2};
    std::map<std::string, std::int64_t> generations_{{"a", 3}, {"b", 7}};
};

TEST_F(GenerationWaitsTest, a_notification_wakes_the_directorys_waiters_only) {
    auto on_a = wait("a", std::chrono::seconds(30));
    auto on_b = wait("b", std::chrono::seconds(30));
    EXPECT_EQ(waits_.waiting(), 2u);
    generations_["a"] = 4;
    waits_.notify("a", 4);
    // Well before the waiter would read the generation again by itself.
    until(io_, [&] { return on_a.done(); }, std::chrono::seconds(1));
    EXPECT_EQ(on_a.result().get(), 4);
    EXPECT_FALSE(on_b.done());
    on_b.cancel();
    until(io_, [&] { return on_b.done(); });
    EXPECT_EQ(waits_.waiting(), 0u);
}

TEST_F(GenerationWaitsTest, the_timeout_answers_the_known_generation_and_a_full_house_answers_at_once) {
    auto first = wait("a", std::chrono::milliseconds(200));
    auto second = wait("a", std::chrono::seconds(30));
    auto third = wait("b", std::chrono::seconds(30));
    // No room for a third waiter: it answers as a timeout would.
    ASSERT_TRUE(third.done());
    EXPECT_EQ(third.result().get(), 7);
    until(io_, [&] { return first.done(); });
    EXPECT_EQ(first.result().get(), 3);
    // A change that nobody notifies (another gateway's) is seen at the next recheck.
    generations_["a"] = 9;
    until(io_, [&] { return second.done(); }, std::chrono::seconds(5));
    EXPECT_EQ(second.result().get(), 9);
}

}  // namespace
}  // namespace cedar::grove
