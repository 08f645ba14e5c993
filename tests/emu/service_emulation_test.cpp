// The emulation the program runs on: its cards answer the service like any emulated card, but keep no
// log of the accesses, which only tests read and which would grow for as long as the service runs.

#include "emu/service_emulation.hpp"

#include "emu/chip_description.hpp"
#include "emu/emulator.hpp"
#include "service/hal/accessors/open_device.hpp"
#include "service/hal/bmc.hpp"
#include "service/hal/card_factory.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/hal/qspi.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace vq {
namespace {

using namespace std::chrono_literals;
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
        EXPECT_NE(hal::bmc::BMC(*registers).read_single_mac_address(0), 0u);
    }
    hal::driver_calls().close(fd);

    EXPECT_GT(card.registers().request_count(), 0u);
    EXPECT_THAT(card.registers().log(), IsEmpty());
    EXPECT_THAT(card.qspi().flash().frames(), IsEmpty());
    EXPECT_THAT(card.bmc().commands(), IsEmpty());
    emulation.reset();
    emu::Emulator::instance().remove_all_cards();
}

// The far ends poll their cards on threads of their own; a card the emulator forgets stays theirs
// until they stop.
TEST(ServiceEmulationTest, AFarEndKeepsPollingACardTheEmulatorForgot) {
    testing::LogCapture log(spdlog::level::info);
    testing::TemporaryDirectory folder;
    auto emulation = emu::start_service_emulation(folder.path());
    emu::Emulator::instance().remove_all_cards();

    const auto description = emu::chip_description_path(folder.path() / "velna0");
    const auto logged = [&](const std::string& level, const std::string& text) {
        for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(5ms)) {
            const auto lines = log.lines_at(level);
            if (std::ranges::any_of(lines, [&](const auto& line) { return line.find(text) != std::string::npos; })) {
                return true;
            }
        }
        return false;
    };
    // Each description is read at a poll that then goes on to the card's port 0; the second one is
    // only read at a later poll, after the first poll has reached the card.
    std::ofstream(description) << "d2h 1 int:4\n";
    EXPECT_TRUE(logged("info", "program loaded from " + description.string()));
    const auto first_written = std::filesystem::last_write_time(description);
    std::ofstream(description) << "d2h 1 text:4\n";
    std::filesystem::last_write_time(description, first_written + 1s);
    EXPECT_TRUE(logged("warning", "Emulated DOV controller of " + (folder.path() / "velna0").string()));
    emulation.reset();
}

}  // namespace
}  // namespace vq
