// The emulated transceivers' own rules: lanes need time to come up and lock, and the writes a driver
// must never make are caught.

#include "emu/gt_model.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdint>

namespace vq {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class GtModelTest : public testing::EmulatedCardTest {
protected:
    void write(std::uint64_t offset, std::uint32_t value) {
        ASSERT_EQ(card->registers().write_request(0x400000 + offset, value), 0);
    }
    std::uint32_t read(std::uint64_t offset) {
        std::uint64_t value = 0;
        EXPECT_EQ(card->registers().read_request(0x400000 + offset, value), 0);
        return static_cast<std::uint32_t>(value);
    }
    void wait(std::chrono::nanoseconds length) { emu::Emulator::instance().virtual_clock().sleep_for(length); }
    emu::GtModel& gt() { return card->gt(); }
};

TEST_F(GtModelTest, LanesLockOnlyOnceUpAndCheckedForLongEnough) {
    write(0x70C, 0x0F);  // first quad powered
    write(0x600, 0xFF);  // every lane checked
    EXPECT_EQ(read(0x61C), 0u);
    wait(99ms);
    EXPECT_EQ(read(0x61C), 0u);
    wait(1ms);
    EXPECT_EQ(read(0x61C), 0x0Fu);

    // Held in receive reset: no lock; released, the lock returns but the data settles later.
    write(0x610, 0x03);
    EXPECT_EQ(read(0x61C), 0x0Cu);
    write(0x610, 0);
    EXPECT_EQ(read(0x61C), 0x0Fu);
    EXPECT_EQ(read(0x710), 0x0Cu);
    wait(emu::GtModel::rx_settle_time);
    EXPECT_EQ(read(0x710), 0x0Fu);

    // Powered down, a lane drops out at once.
    write(0x70C, 0);
    EXPECT_EQ(read(0x61C), 0u);
    EXPECT_THAT(gt().faults(), IsEmpty());
}

TEST_F(GtModelTest, WritesToResultsAndEyeMeasurementsAreFaults) {
    write(0x61C, 1);
    write(0x630, 1);
    write(0x710, 1);
    EXPECT_THAT(gt().faults(), SizeIs(3));

    // Keeping the measurement bits as read is fine; clearing them is not.
    const std::uint32_t word = read(0x6F0);
    EXPECT_EQ(word >> 15, emu::GtModel::factory_eye_measurement + 1);
    write(0x6F0, (word & ~0x7FFFu) | 0x1234);
    EXPECT_THAT(gt().faults(), SizeIs(3));
    EXPECT_EQ(gt().transmitter(1), (emu::GtModel::Transmitter{0x14, 0x11, 0x04}));
    write(0x6F0, 0x1234);
    EXPECT_THAT(gt().faults(), SizeIs(4));
}

}  // namespace
}  // namespace vq
