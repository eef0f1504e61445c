#include "async/free_heap.h"

#include <gtest/gtest.h>

#include <memory>

namespace cedar::async {
namespace {

TEST(FreeHeap, a_return_runs_the_releases_registered_then_and_none_that_ended) {
    int first = 0;
    int ended = 0;
    int second = 0;
    HeapRelease one([&] { ++first; });
    auto gone = std::make_unique<HeapRelease>([&] { ++ended; });
    gone.reset();
    // A release that ends an owner registered after it: that owner's release no longer runs.
    std::unique_ptr<HeapRelease> later;
    HeapRelease ending([&] { later.reset(); });
    later = std::make_unique<HeapRelease>([&] { ++second; });
    return_free_heap();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(later, nullptr);
    return_free_heap();
    EXPECT_EQ(first, 2);
}

}  // namespace
}  // namespace cedar::async
