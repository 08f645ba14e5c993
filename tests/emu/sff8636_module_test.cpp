#include "emu/sff8636_module.hpp"

#include "emu/emulator.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using emu::Sff8636Module;

constexpr std::uint8_t tx_disable = 86;

// One module on its own, driven byte by byte as the bus master drives it, on the emulator's virtual
// time: here time passes only when the test moves it.
class Sff8636ModuleTest : public ::testing::Test {
protected:
    void SetUp() override { emu::Emulator::instance().use_virtual_time(true); }
    void TearDown() override { emu::Emulator::instance().use_virtual_time(false); }

    // A write of `value` at `address`, ended by a stop.
    void write(std::uint8_t address, std::uint8_t value) {
        ASSERT_TRUE(module.on_address(Sff8636Module::bus_address, false));
        ASSERT_TRUE(module.on_write(address));
        ASSERT_TRUE(module.on_write(value));
        module.on_stop();
    }
    // One acknowledge poll: the address alone; an acknowledged one is ended by a stop.
    bool answers() {
        const bool acknowledged = module.on_address(Sff8636Module::bus_address, false);
        module.on_stop();
        return acknowledged;
    }
    static void pass(std::chrono::nanoseconds length) { emu::Emulator::instance().advance_time(length); }

    std::vector<std::byte> memory = std::vector<std::byte>(Sff8636Module::memory_size);
    Sff8636Module module{memory};
};

TEST_F(Sff8636ModuleTest, AWriteIsCommittedAfterItsWriteCycleHoweverOftenTheHostAsks) {
    module.set_write_cycle(10ms);
    write(tx_disable, 0x0F);
    for (int poll = 0; poll < 1000; ++poll) ASSERT_FALSE(answers()) << "poll " << poll;
    pass(10ms - 1ns);
    EXPECT_FALSE(answers());
    pass(1ns);
    EXPECT_TRUE(answers());
    EXPECT_EQ(module.peek(0, tx_disable), 0x0F);
    // Committed: nothing more to wait for.
    EXPECT_TRUE(answers());
}

TEST_F(Sff8636ModuleTest, AHostThatComesBackLateFindsTheWriteCommitted) {
    write(tx_disable, 0x01);
    pass(Sff8636Module::default_write_cycle);
    EXPECT_TRUE(answers());
}

TEST_F(Sff8636ModuleTest, OnlyAWriteThatStoredDataHasAWriteCycle) {
    // Setting the pointer for a read stores nothing.
    ASSERT_TRUE(module.on_address(Sff8636Module::bus_address, false));
    ASSERT_TRUE(module.on_write(tx_disable));
    module.on_stop();
    EXPECT_TRUE(answers());
}

// A write made on the system clock is long committed when a test changes to virtual time, whose
// readings start near zero.
TEST_F(Sff8636ModuleTest, AWriteIsNotHeldBusyAcrossAChangeOfClock) {
    emu::Emulator::instance().use_virtual_time(false);
    write(tx_disable, 0x02);
    emu::Emulator::instance().use_virtual_time(true);
    EXPECT_TRUE(answers());
}

}  // namespace
}  // namespace vq
