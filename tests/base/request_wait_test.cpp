#include "service/base/request_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>

namespace vq {
namespace {

using Clock = std::chrono::steady_clock;

// A request handled inside another's scope (a handler that serves a nested call) waits as its own scope
// says, and once it ends the outer request waits as before; outside every scope a lock is waited for for
// good, with no stop.
TEST(RequestWaitScopeTest, EachScopeRestoresTheWaitItFoundWhenItEnds) {
    const auto waits_for_good = [] {
        return !request_lock_wait().deadline.has_value() && !request_lock_wait().stop.stop_possible();
    };
    ASSERT_TRUE(waits_for_good());
    std::stop_source stopping;
    const Clock::time_point outer_deadline = Clock::now() + std::chrono::hours(1);
    {
        const RequestWaitScope outer(
            {.budget = std::chrono::hours(2), .counted_from = Clock::now(), .caller_limit = outer_deadline,
             .stop = stopping.get_token()});
        {
            const RequestWaitScope inner({});
            EXPECT_TRUE(waits_for_good());
        }
        EXPECT_EQ(request_lock_wait().deadline, outer_deadline);
        EXPECT_EQ(request_wait().budget, std::chrono::hours(2));
        EXPECT_EQ(request_lock_wait().stop, stopping.get_token());
    }
    EXPECT_TRUE(waits_for_good());
}

}  // namespace
}  // namespace vq
