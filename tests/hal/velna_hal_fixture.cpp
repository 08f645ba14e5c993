#include "tests/hal/velna_hal_fixture.hpp"

#include "service/hal/accessors/driver_requests.hpp"
#include "service/hal/accessors/ioctl_accessor.hpp"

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

std::unique_ptr<hal::DriverAccessor> VelnaHalTest::make_accessor() const {
    const int own = open_node();
    return std::make_unique<hal::DriverAccessor>(own, [own] {
        return std::make_unique<registers::internal::IOCTLAccessor>(hal::register_block_base, hal::READ_REGISTER,
                                                                    hal::WRITE_REGISTER, own);
    });
}

VelnaHal& VelnaHalTest::rebuild() {
    hal.reset();
    hal = std::make_unique<VelnaHal>(make_accessor());
    card->registers().clear_log();
    return *hal;
}

std::chrono::nanoseconds VelnaHalTest::virtual_now() const {
    return emu::Emulator::instance().virtual_clock().elapsed();
}

}  // namespace vq::testing
