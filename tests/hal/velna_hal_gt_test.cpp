// What the transceiver operations make of the lanes and modules: the results the card reports, the
// lanes and settings they change, and where they stop when the card fails them.

#include "service/hal/velna_hal.hpp"

#include "service/hal/accessors/register_error.hpp"
#include "service/hal/i2c_error.hpp"
#include "tests/hal/velna_hal_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Transmitter = emu::GtModel::Transmitter;

using VelnaHalGtTest = testing::VelnaHalTest;

TEST(VelnaHalQuads, AnyLaneOfAQuadSelectsTheWholeQuad) {
    const std::vector<std::pair<std::uint32_t, std::uint8_t>> cases{
        {0x00, 0x00}, {0x01, 0x0F}, {0x0F, 0x0F}, {0x10, 0xF0}, {0x80, 0xF0},
        {0x11, 0xFF}, {0xFF, 0xFF}, {0x100, 0x00}, {0xFFFFFF08, 0x0F},
    };
    for (const auto& [mask, quads] : cases) EXPECT_EQ(VelnaHal::get_quad_bitmap(mask), quads) << std::hex << mask;

    EXPECT_EQ(VelnaHal::port_to_qsfp_index(0), 0);
    EXPECT_EQ(VelnaHal::port_to_qsfp_index(3), 0);
    EXPECT_EQ(VelnaHal::port_to_qsfp_index(4), 1);
    EXPECT_EQ(VelnaHal::port_to_qsfp_index(7), 1);
}

// The bring-up as a calibration tool runs it: initialise, start the calibration test, then read lock,
// calibration and stability.
TEST_F(VelnaHalGtTest, TheResultsShowWhichLanesCameUp) {
    struct Case {
        std::string name;
        std::function<void(emu::GtModel&)> card_state;
        std::uint32_t mask;
        std::uint32_t locked;
        std::uint32_t calibrated;
        std::uint32_t stable;
    };
    const std::vector<Case> cases{
        {"all lanes", [](emu::GtModel&) {}, 0xFF, 0xFF, 0xFF, 0xFF},
        // Lanes of an unselected quad are not powered; lanes outside the mask are not asked.
        {"first quad, two lanes", [](emu::GtModel&) {}, 0x03, 0x03, 0x03, 0x0F},
        {"lanes 2 and 5 never lock", [](emu::GtModel& gt) { gt.set_lock_failures(0x24); }, 0xFF, 0xDB, 0xDB, 0xDB},
        {"lane 0 fails its calibration", [](emu::GtModel& gt) { gt.set_calibration_failures(0x01); }, 0xFF, 0xFF,
         0xFE, 0xFF},
        {"lane 7 delivers unstable data", [](emu::GtModel& gt) { gt.set_unstable(0x80); }, 0xFF, 0xFF, 0xFF, 0x7F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gt().set_lock_failures(0);
        gt().set_calibration_failures(0);
        gt().set_unstable(0);
        c.card_state(gt());
        VelnaHal& object = rebuild();

        object.gt_init(c.mask);
        object.gt_set_calib_test(true);
        EXPECT_EQ(object.gt_get_lock_result(), c.locked);
        EXPECT_EQ(object.gt_get_calib_result(), c.calibrated);
        EXPECT_EQ(object.gt_get_stable_result(), c.stable);
        EXPECT_EQ(gt().powered_lanes(), VelnaHal::get_quad_bitmap(c.mask));
    }
}

TEST_F(VelnaHalGtTest, TheCalibrationNeedsTheStaticPatternOff) {
    hal->gt_init(0x0F);
    // Calibration enabled by hand, with the idle pattern still in force: nothing calibrates.
    hal->write_register(0x608, {0x0F});
    EXPECT_EQ(hal->gt_get_calib_result(), 0u);
    hal->gt_set_calib_test(true);
    EXPECT_EQ(hal->gt_get_calib_result(), 0x0Fu);
    hal->gt_set_calib_test(false);
    EXPECT_EQ(hal->gt_get_calib_result(), 0u);
}

TEST_F(VelnaHalGtTest, TheReceiveResetWaitsFourSecondsForTheLanesToSettle) {
    hal->gt_init(0xFF);
    ASSERT_EQ(hal->gt_get_stable_result(), 0xFFu);

    // The same pulse without the pause: the second quad is not stable yet.
    hal->write_register(0x610, {0xF0});
    hal->write_register(0x610, {0});
    EXPECT_EQ(hal->gt_get_stable_result(), 0x0Fu);

    const auto before = virtual_now();
    hal->gt_rx_reset(0x80);
    EXPECT_GE(virtual_now() - before, 4002ms);
    EXPECT_EQ(hal->gt_get_stable_result(), 0xFFu);
    EXPECT_EQ(hal->gt_get_lock_result(), 0xFFu);
}

TEST_F(VelnaHalGtTest, EyeScanEntriesApplyInOrderAndLanesAboveSevenAreSkipped) {
    testing::LogCapture log(spdlog::level::trace);
    hal->gt_set_eye_scan_params({{8, 1, 1, 1}, {7, 0x3F, 1, 2}, {3, 1, 2, 3}, {7, 4, 5, 0x26}, {200, 0, 0, 0}});

    EXPECT_EQ(gt().transmitter(7), (Transmitter{4, 5, 6}));
    EXPECT_EQ(gt().transmitter(3), (Transmitter{1, 2, 3}));
    for (const unsigned lane : {0u, 1u, 2u, 4u, 5u, 6u}) {
        EXPECT_EQ(gt().transmitter(lane), emu::GtModel::factory_transmitter);
    }
    EXPECT_THAT(log.lines_at("error"), ElementsAre("Invalid gt port number: 8", "Invalid gt port number: 200"));
    // Lane 8's word would be the power register.
    for (const auto& event : events()) EXPECT_LT(event.offset, 0x70Cu);
    EXPECT_EQ(gt().powered_lanes(), 0);
}

TEST_F(VelnaHalGtTest, AFailingStepEndsGtInitButTheLaneMaskStays) {
    card->registers().fail_offset(0x70C);
    EXPECT_THROW(hal->gt_init(0x0F), RegisterError);
    EXPECT_THAT(describe(events()), ElementsAre("write 0x6e4 = 0x0", "read 0x6e8 = 0x0", "write 0x6e8 = 0x0",
                                                "sleep 20000us", "write 0x60c = 0x0", "sleep 20000us"));

    card->registers().clear_faults();
    card->registers().clear_log();
    hal->set_datapath_active(true);
    EXPECT_THAT(describe(events()), ElementsAre("write 0x204 = 0xf", "write 0x304 = 0x1"));
}

TEST_F(VelnaHalGtTest, AModuleThatDoesNotAnswerStopsGtInitBeforeAnyRegister) {
    card->qsfp_module(1).set_present(false);
    EXPECT_THROW(hal->gt_init(0x30), I2CError);
    EXPECT_THAT(describe(events()), IsEmpty());

    hal->set_datapath_active(true);
    EXPECT_THAT(describe(events()), ElementsAre("write 0x204 = 0x30", "write 0x304 = 0x1"));
}

TEST_F(VelnaHalGtTest, ModuleTransmittersFollowTheirPortsAndQuads) {
    auto& first = card->qsfp_module(0);
    auto& second = card->qsfp_module(1);
    first.poke(0, 86, 0x0F);
    second.poke(0, 86, 0x0F);

    hal->gt_init(0x30);
    EXPECT_EQ(first.peek(0, 86), 0x0F);
    EXPECT_EQ(second.peek(0, 86), 0x00);
    card->registers().clear_log();

    hal->gt_set_qsfp_tx_enable(5, false);
    EXPECT_EQ(second.peek(0, 86), 0x02);
    // Ports above 7 are not refused: they reach the second cage on their low two bits.
    hal->gt_set_qsfp_tx_enable(11, false);
    EXPECT_EQ(second.peek(0, 86), 0x0A);
    hal->gt_set_qsfp_tx_enable(5, true);
    EXPECT_EQ(second.peek(0, 86), 0x08);
    hal->gt_set_qsfp_tx_enable(0, false);
    EXPECT_EQ(first.peek(0, 86), 0x0F);
    hal->gt_set_qsfp_tx_enable(2, true);
    EXPECT_EQ(first.peek(0, 86), 0x0B);

    hal->enable_qsfp_per_bitmap(0x01);
    EXPECT_EQ(first.peek(0, 86), 0x00);
    EXPECT_EQ(second.peek(0, 86), 0x08);
    EXPECT_THAT(describe(events()), IsEmpty());
}

TEST_F(VelnaHalGtTest, ReceiveIndicationHasABitPerPortWithLight) {
    // Factory modules: light on lanes 0 and 3 of the first, 0, 2 and 3 of the second.
    EXPECT_EQ(hal->gt_get_qsfp_rx_indication(), 0xD9u);

    // Receive power in tenths of a microwatt, big-endian, from byte 34 on.
    for (unsigned cage = 0; cage < 2; ++cage) {
        for (std::uint8_t byte = 34; byte < 42; ++byte) card->qsfp_module(cage).poke(0, byte, 0);
    }
    card->qsfp_module(0).poke(0, 36, 0x07);  // channel 1: 2000
    card->qsfp_module(0).poke(0, 37, 0xD0);
    card->qsfp_module(1).poke(0, 34, 0x07);  // channel 0: 2000
    card->qsfp_module(1).poke(0, 35, 0xD0);
    EXPECT_EQ(hal->gt_get_qsfp_rx_indication(), 0x12u);
    EXPECT_EQ(hal->gt_get_qsfp_fem_connected(), 0xFFu);
}

}  // namespace
}  // namespace vq
