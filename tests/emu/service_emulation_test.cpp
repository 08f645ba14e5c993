// The emulation the program runs on: its cards answer the service like any emulated card, but keep no
// log of the accesses, which only tests read and which would grow for as long as the service runs.

#include "emu/service_emulation.hpp"

#include "emu/emulator.hpp"
#include "service/hal/accessors/open_device.hpp"
#include "service/hal/card_factory.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/hal/qspi.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <gmock/gmock.h>

namespace vq {
namespace {

using ::testing::IsEmpty;

TEST(ServiceEmulationTest, ItsCardsKeepNoLogOfTheServicesAccesses) {
    testing::TemporaryDirectory folder;
    auto emulation = emu::start_service_emulation(folder.path());
    emu::EmulatedCard& card = emu::Emulator::instance().attach_card(folder.path() / "velna0");
    const int fd = hal::open_device_node(folder.path() / "velna0");
    ASSERT_GE(fd, 0);
    {
        const auto registers = hal::make_registers_accessor(fd);
        EXPECT_EQ(hal::qspi::QSPI(*registers).read_flash_info().page_size, 128u);
    }
    hal::driver_calls().close(fd);

    EXPECT_GT(card.registers().request_count(), 0u);
    EXPECT_THAT(card.registers().log(), IsEmpty());
    EXPECT_THAT(card.qspi().flash().frames(), IsEmpty());
    emulation.reset();  // its far ends read the cards until they have stopped
    emu::Emulator::instance().remove_all_cards();
}

}  // namespace
}  // namespace vq
