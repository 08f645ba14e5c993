/*
 * Gives each QSFP test its own accessor on the emulated card, and checks both cores for misuse
 * before releasing it.
 */
#include "tests/hal/qsfp_fixture.hpp"

#include "service/hal/card_factory.hpp"

#include <gmock/gmock.h>

namespace vq::testing {

void QsfpCardTest::SetUp() {
    EmulatedCardTest::SetUp();
    accessor = hal::make_driver_accessor(open_node());
    // The clock belongs to the shared emulator, so elapsed() subtracts this starting value.
    began = emu::Emulator::instance().virtual_clock().elapsed();
}

void QsfpCardTest::TearDown() {
    if (expect_clean_bus) {
        EXPECT_THAT(core(0).protocol_faults(), ::testing::IsEmpty());
        EXPECT_THAT(core(1).protocol_faults(), ::testing::IsEmpty());
    }
    accessor.reset();
    EmulatedCardTest::TearDown();
}

std::chrono::nanoseconds QsfpCardTest::elapsed() const {
    return emu::Emulator::instance().virtual_clock().elapsed() - began;
}

}  // namespace vq::testing
