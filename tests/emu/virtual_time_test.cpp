/*
 * Checks that waits through the service's clock advance emulated time and are logged by the card
 * as sleep events, while real time hardly passes.
 */
#include "emu/register_block.hpp"
#include "service/hal/clock.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <gmock/gmock.h>

#include <chrono>

namespace vq {
namespace {

using namespace std::chrono_literals;

class VirtualTimeTest : public testing::EmulatedCardTest {};

TEST_F(VirtualTimeTest, ASixtySecondWaitPassesInVirtualTime) {
    const auto start = hal::clock().now();
    const auto wall_start = std::chrono::steady_clock::now();
    const auto deadline = start + 60s;
    int polls = 0;
    while (hal::clock().now() < deadline) {
        micro_sleep(1000);
        ++polls;
    }
    // 60 s in steps of 1000 us makes exactly 60000 polls, which holds only while nothing but the
    // waits moves the clock.
    EXPECT_EQ(polls, 60000);
    hal::sleep_for(4s);
    EXPECT_EQ(hal::clock().now() - start, 64s);
    EXPECT_LT(std::chrono::steady_clock::now() - wall_start, 30s);  // not a timing test: only "not real time"
    const auto log = card->registers().log();
    // One event for each of the 60000 polls, plus one for the 4 s sleep, which is logged whole.
    ASSERT_EQ(log.size(), 60001u);
    EXPECT_EQ(log.front(), emu::RegisterEvent::sleep(1ms));
    EXPECT_EQ(log.back(), emu::RegisterEvent::sleep(4s));
}

TEST_F(VirtualTimeTest, RealClockIsBackAfterwards) {
    emu::Emulator::instance().use_virtual_time(false);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_GE(hal::clock().now(), before);
    emu::Emulator::instance().use_virtual_time(true);
}

}  // namespace
}  // namespace vq
