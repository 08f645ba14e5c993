// Work that throws on its detached thread fails the test that waits for it, as the test's own failure:
// a throw left to end the thread would end the whole test binary, and every later test of it with it.

#include "tests/support/detached_work.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace vq::testing {
namespace {

using namespace std::chrono_literals;

// Far longer than the work takes: it only keeps a fault from hanging the test.
constexpr auto hang_guard = 60s;

template <typename Future>
std::string thrown_by_get(Future& result) {
    if (result.wait_for(hang_guard) != std::future_status::ready) return "the work did not end";
    try {
        result.get();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "nothing was thrown";
}

TEST(DetachedWork, WorkThatThrowsGivesItsExceptionToTheTestAfterLettingGoOfWhatItHolds) {
    const auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watched = held;
    auto value = detached([share = held]() -> int { throw std::runtime_error("the value could not be made"); });
    auto nothing = detached([share = held] { throw std::runtime_error("the work failed"); });
    EXPECT_EQ(thrown_by_get(value), "the value could not be made");
    EXPECT_EQ(thrown_by_get(nothing), "the work failed");
    // Both threads let go of their shares before giving their exceptions.
    EXPECT_EQ(watched.use_count(), 1);
}

}  // namespace
}  // namespace vq::testing
