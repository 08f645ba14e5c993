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

// A later card of a walk counts a budget of its own from where the walk reaches it, but the caller's
// limit and the stop come along: however fresh the budget, no card is waited for past the caller's limit.
TEST(BudgetFromHereTest, AFreshBudgetKeepsTheCallersLimitAndTheStop) {
    std::stop_source stopping;
    const Clock::time_point arrival = Clock::now() - std::chrono::hours(3);
    const Clock::time_point caller_limit = Clock::now() + std::chrono::minutes(10);
    const RequestWaitScope request(
        {.budget = std::chrono::hours(1), .counted_from = arrival, .caller_limit = caller_limit,
         .stop = stopping.get_token()});
    // The request's own budget ran out long ago, before the caller's limit.
    ASSERT_EQ(request_lock_wait().deadline, arrival + std::chrono::hours(1));
    {
        const Clock::time_point before = Clock::now();
        const BudgetFromHere next_card;
        EXPECT_GE(request_wait().counted_from, before);
        EXPECT_EQ(request_wait().budget, std::chrono::hours(1));
        EXPECT_EQ(request_wait().caller_limit, caller_limit);
        // The fresh budget ends an hour from here, the caller's limit in ten minutes: the limit ends the wait.
        EXPECT_EQ(request_lock_wait().deadline, caller_limit);
        EXPECT_EQ(request_lock_wait().stop, stopping.get_token());
    }
    EXPECT_EQ(request_lock_wait().deadline, arrival + std::chrono::hours(1));

    // Without a caller's limit the fresh budget alone ends the wait.
    const RequestWaitScope unlimited({.budget = std::chrono::hours(1), .counted_from = arrival});
    const Clock::time_point before = Clock::now();
    const BudgetFromHere next_card;
    ASSERT_TRUE(request_lock_wait().deadline.has_value());
    EXPECT_GE(*request_lock_wait().deadline, before + std::chrono::hours(1));
}

}  // namespace
}  // namespace vq
