// The calibration operations drive the emulated transceivers and QSFP modules of the card they name,
// and only that card.

#include "service/api/velna_service_api.hpp"

#include "service/hal/register_map.hpp"
#include "tests/api/service_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/register_events.hpp"

#include <gmock/gmock.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vq {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Transmitter = emu::GtModel::Transmitter;

class VelnaServiceCalibrationTest : public testing::ServiceTest {
protected:
    void TearDown() override {
        for (const std::string& serial : serials()) EXPECT_THAT(card(serial).gt().faults(), IsEmpty()) << serial;
        ServiceTest::TearDown();
    }
};

// Each card reports its own lanes: the first has lanes 2 and 5 that never lock, the second an
// unstable lane 7 and a lane 0 that fails its calibration.
TEST_F(VelnaServiceCalibrationTest, TheResultsAreThoseOfTheNamedCardsLanes) {
    build(2);
    const std::vector<std::string> order = serials();
    card(order[0]).gt().set_lock_failures(0x24);
    card(order[1]).gt().set_unstable(0x80);
    card(order[1]).gt().set_calibration_failures(0x01);

    for (const std::string& serial : order) {
        service->gt_set_init(serial, {.bitmap = 0xFF, .lock_all_quad = false, .full_reset = false});
        service->gt_set_calib_test(serial, {.enable = true});
        EXPECT_EQ(card(serial).gt().powered_lanes(), 0xFF);
    }
    EXPECT_EQ(service->gt_get_lock(order[0]), BitmapModel{0xDB});
    EXPECT_EQ(service->gt_get_calib_test(order[0]), BitmapModel{0xDB});
    EXPECT_EQ(service->gt_get_stable(order[0]), BitmapModel{0xDB});
    EXPECT_EQ(service->gt_get_lock(order[1]), BitmapModel{0xFF});
    EXPECT_EQ(service->gt_get_calib_test(order[1]), BitmapModel{0xFE});
    EXPECT_EQ(service->gt_get_stable(order[1]), BitmapModel{0x7F});

    service->gt_set_calib_test(order[1], {.enable = false});
    EXPECT_EQ(service->gt_get_calib_test(order[1]), BitmapModel{0});
    EXPECT_EQ(service->gt_get_calib_test(order[0]), BitmapModel{0xDB});
}

TEST_F(VelnaServiceCalibrationTest, OnlyTheLaneMaskOfAnInitialisationReachesTheCard) {
    build(2);
    const std::vector<std::string> order = serials();
    service->gt_set_init(order[0], {.bitmap = 0x0F, .lock_all_quad = false, .full_reset = false});
    service->gt_set_init(order[1], {.bitmap = 0x0F, .lock_all_quad = true, .full_reset = true});
    // Every card's log shows every sleep; the requests are what differs from card to card.
    const auto requests = [&](const std::string& serial) {
        std::vector<emu::RegisterEvent> kept;
        for (const auto& event : card(serial).registers().log()) {
            if (event.kind != emu::RegisterEvent::Kind::Sleep) kept.push_back(event);
        }
        return testing::describe(kept);
    };
    EXPECT_EQ(requests(order[0]), requests(order[1]));
    EXPECT_EQ(card(order[1]).gt().powered_lanes(), 0x0F);
}

TEST_F(VelnaServiceCalibrationTest, ResetsAndPreambleActOnTheLanesAsked) {
    build(1);
    const std::string serial = serials().front();
    service->gt_set_init(serial, {.bitmap = 0xFF});
    EXPECT_EQ(card(serial).gt().transmitting_lanes(), 0xFF);
    service->gt_set_preamble(serial, {.enable = true});
    EXPECT_EQ(card(serial).gt().transmitting_lanes(), 0x00);
    service->gt_set_preamble(serial, {.enable = false});
    EXPECT_EQ(card(serial).gt().transmitting_lanes(), 0xFF);

    // A lane selects its whole quad.
    const auto reset_writes = [&](std::uint64_t offset) {
        std::vector<std::uint32_t> values;
        for (const auto& event : card(serial).registers().log()) {
            if (event.kind == emu::RegisterEvent::Kind::Write && event.offset == offset) values.push_back(event.value);
        }
        return values;
    };
    card(serial).registers().clear_log();
    service->gt_set_rx_reset(serial, {0x80});
    service->gt_set_tx_reset(serial, {0x01});
    EXPECT_THAT(reset_writes(registers::gt::RxReset::offset), ElementsAre(0xF0u, 0u));
    EXPECT_THAT(reset_writes(registers::gt::TxReset::offset), ElementsAre(0x0Fu, 0u));
}

TEST_F(VelnaServiceCalibrationTest, QsfpChannelsSwitchAndReportOnTheirCage) {
    build(2);
    const std::vector<std::string> order = serials();
    auto& second_cage = card(order[0]).qsfp_module(1);
    const std::uint8_t before = second_cage.peek(0, 86);

    service->qsfp_set_tx_enable(order[0], {.qsfp = 5, .enable = false});
    EXPECT_EQ(second_cage.peek(0, 86), before | 0x02);
    service->qsfp_set_tx_enable(order[0], {.qsfp = 5, .enable = true});
    EXPECT_EQ(second_cage.peek(0, 86), before & ~0x02);
    EXPECT_EQ(card(order[1]).qsfp_module(1).peek(0, 86), before);

    // Factory modules: light on channels 0 and 3 of the first cage, 0, 2 and 3 of the second.
    EXPECT_EQ(service->qsfp_get_rx_indication(order[1]), BitmapModel{0xD9});
}

// A port above the eight lanes is skipped with an error log, before it is cut to the hardware
// record's eight bits: 258 would otherwise land on lane 2.
TEST_F(VelnaServiceCalibrationTest, EyeScanSettingsReachOnlyTheLanesTheyName) {
    build(1);
    const std::string serial = serials().front();
    testing::LogCapture log;
    service->gt_set_eyescan(serial, {{.tx_port = 2, .diffctl = 1, .pre = 2, .post = 3},
                                     {.tx_port = 258, .diffctl = 9, .pre = 9, .post = 9},
                                     {.tx_port = 9, .diffctl = 4, .pre = 4, .post = 4},
                                     {.tx_port = 7, .diffctl = 5, .pre = 6, .post = 7}});

    EXPECT_EQ(card(serial).gt().transmitter(2), (Transmitter{1, 2, 3}));
    EXPECT_EQ(card(serial).gt().transmitter(7), (Transmitter{5, 6, 7}));
    for (const unsigned lane : {0u, 1u, 3u, 4u, 5u, 6u}) {
        EXPECT_EQ(card(serial).gt().transmitter(lane), emu::GtModel::factory_transmitter) << lane;
    }
    EXPECT_THAT(log.lines_at("error"), ElementsAre("Invalid gt port number: 258", "Invalid gt port number: 9"));

    // No entries: nothing is written.
    card(serial).registers().clear_log();
    service->gt_set_eyescan(serial, {});
    for (const auto& event : card(serial).registers().log()) EXPECT_NE(event.kind, emu::RegisterEvent::Kind::Write);
}

}  // namespace
}  // namespace vq
