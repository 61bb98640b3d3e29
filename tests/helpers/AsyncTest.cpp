/*
 * Checks that OnWorker runs its function on another thread and hands its result or exception over
 * through the future, and that Ready returns a future already filled.
 */
#include "helpers/Async.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tessra {
namespace {

TEST(Async, OnWorkerRunsElsewhereAndPassesOnErrors) {
    const std::thread::id caller = std::this_thread::get_id();
    std::future<std::thread::id> ran = OnWorker([] { return std::this_thread::get_id(); });
    EXPECT_NE(ran.get(), caller);

    std::future<int> failed = OnWorker([]() -> int { throw std::runtime_error("worker failed"); });
    EXPECT_THROW(failed.get(), std::runtime_error);
}

TEST(Async, ReadyHoldsTheValueAtOnce) {
    std::future<std::unique_ptr<int>> moved = Ready(std::make_unique<int>(7));
    // A zero wait fails for a pending and for a deferred future alike, so the value must already
    // be there.
    ASSERT_EQ(moved.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(*moved.get(), 7);

    // A named value is copied and stays intact, while the move-only pointer above has to be moved.
    const std::string text = "kept";
    std::future<std::string> copied = Ready(text);
    EXPECT_EQ(copied.get(), "kept");
    EXPECT_EQ(text, "kept");
}

}  // namespace
}  // namespace tessra
