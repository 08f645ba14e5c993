#include "tests/hal/qsfp_fixture.hpp"

#include "service/hal/accessors/driver_requests.hpp"
#include "service/hal/accessors/ioctl_accessor.hpp"

#include <gmock/gmock.h>

namespace vq::testing {

void QsfpCardTest::SetUp() {
    EmulatedCardTest::SetUp();
    const int own = open_node();
    accessor = std::make_unique<hal::DriverAccessor>(own, [own] {
        return std::make_unique<registers::internal::IOCTLAccessor>(hal::register_block_base, hal::READ_REGISTER,
                                                                    hal::WRITE_REGISTER, own);
    });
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
