/*
 * Wraps each test in a fresh hardware object. The base set-up runs before rebuild, which needs the
 * card and its node; tear-down reads the card's faults and destroys the object before the base
 * tears down.
 */
#include "tests/hal/velna_hal_fixture.hpp"

#include "service/hal/card_factory.hpp"

#include <gmock/gmock.h>

namespace vq::testing {

void VelnaHalTest::SetUp() {
    EmulatedCardTest::SetUp();
    rebuild();
}

void VelnaHalTest::TearDown() {
    EXPECT_THAT(gt().faults(), ::testing::IsEmpty());
    EXPECT_THAT(card->iic_core(0).protocol_faults(), ::testing::IsEmpty());
    EXPECT_THAT(card->iic_core(1).protocol_faults(), ::testing::IsEmpty());
    hal.reset();
    EmulatedCardTest::TearDown();
}

VelnaHal& VelnaHalTest::rebuild() {
    hal.reset();
    hal = make_velna_hal(open_node());
    card->registers().clear_log();
    return *hal;
}

std::chrono::nanoseconds VelnaHalTest::virtual_now() const {
    return emu::Emulator::instance().virtual_clock().elapsed();
}

}  // namespace vq::testing
