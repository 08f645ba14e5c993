// The card's register sequences, each against the exact access log it must leave on the card: every
// register, value, read-modify-write and pause in order.

#include "service/hal/velna_hal.hpp"
#include "tests/hal/velna_hal_fixture.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq {
namespace {

using emu::RegisterEvent;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

RegisterEvent W(std::uint64_t offset, std::uint32_t value) { return RegisterEvent::write(offset, value); }
// The value is what the card must have returned, so a matching log also proves the state the
// sequence found.
RegisterEvent R(std::uint64_t offset, std::uint32_t value) { return RegisterEvent::read(offset, value); }
RegisterEvent S(std::chrono::nanoseconds length) { return RegisterEvent::sleep(length); }

// Offsets of the register block, written out here rather than taken from the service's map, so that
// a wrong entry there shows.
constexpr std::uint64_t sw_reset = 0x008;
constexpr std::uint64_t rx_error_counter_active = 0x024;
constexpr std::uint64_t rx_error_counter_reset = 0x028;
// Receives the mask given to gt_init as it stands, not widened to quads: 0x1F stays 0x1F.
// gpu2dov_active is a plain 1 or 0.
constexpr std::uint64_t dov2gpu_gt_active = 0x204;
constexpr std::uint64_t gpu2dov_active = 0x304;
constexpr std::uint64_t check_locked = 0x600;
// gt_set_preamble works in the opposite sense: true writes 0 here and false writes the lanes back.
constexpr std::uint64_t tx_enable = 0x604;
constexpr std::uint64_t calib_en = 0x608;
// Raised for the lanes before calib_status is read and cleared afterwards; gt_init also leaves it
// at 0.
constexpr std::uint64_t latency_update = 0x60C;
constexpr std::uint64_t rx_reset = 0x610;
constexpr std::uint64_t tx_reset = 0x614;
constexpr std::uint64_t rx_locked = 0x61C;
constexpr std::uint64_t calib_status = 0x630;
// Two consecutive words, 0x640 and 0x644; gt_init fills both with the same pattern before
// tx_static_en turns it on.
constexpr std::uint64_t tx_static_data = 0x640;
constexpr std::uint64_t tx_static_en = 0x648;
constexpr std::uint64_t mon_active = 0x65C;
constexpr std::uint64_t lane_reset_mask = 0x660;
// gt_init clears it first of all, and gt_delay_enable sets it last, after the software reset has
// been released.
constexpr std::uint64_t delay_active = 0x6E4;
// gt_init clears bits 0 to 2 and keeps the rest: 0x105 becomes 0x100.
constexpr std::uint64_t loopback = 0x6E8;
constexpr std::uint64_t eye_scan_0 = 0x6EC;
// One word per lane: 0x6EC + 7 * 4 = 0x708. A further step would give 0x70C, which is power_up.
constexpr std::uint64_t eye_scan_7 = 0x708;
constexpr std::uint64_t power_up = 0x70C;
constexpr std::uint64_t rx_data_stable = 0x710;
// Written while sw_reset holds 9, with 20 ms on either side, and only then is the reset released.
constexpr std::uint64_t rx_lpmen = 0x720;

using Setup = std::function<void(VelnaHal&, emu::EmulatedCard&)>;
using Run = std::function<std::optional<std::uint32_t>(VelnaHal&)>;

// One row of the table: a starting state, the call under test, the log it must leave and the value
// it must return. The constructor lets rows for calls without a result omit the last argument.
struct Sequence {
    Sequence(std::string name, Setup setup, Run run, std::vector<RegisterEvent> expected,
             std::optional<std::uint32_t> result = std::nullopt)
        : name(std::move(name)), setup(std::move(setup)), run(std::move(run)), expected(std::move(expected)),
          result(result) {}

    std::string name;
    // Brings card and object into the state the sequence starts from; its accesses are not logged.
    Setup setup;
    // The sequence, with its result if it has one.
    Run run;
    std::vector<RegisterEvent> expected;
    // Empty for a command. An empty optional differs from one holding 0, so a query that returns 0
    // is not taken for a command.
    std::optional<std::uint32_t> result;
};

// Leaves the object as rebuilt, with no lane mask stored by gt_init.
void nothing(VelnaHal&, emu::EmulatedCard&) {}

// The mask is captured by value because the returned function runs long after this call has ended.
// The object remembers the mask, and later calls such as gt_delay_enable write it.
Setup after_gt_init(std::uint32_t mask) {
    return [mask](VelnaHal& hal, emu::EmulatedCard&) { hal.gt_init(mask); };
}

// Adapts a call without a result to Run, so that commands and queries fit in one table.
template <class Operation>
Run command(Operation operation) {
    return [operation](VelnaHal& hal) -> std::optional<std::uint32_t> {
        operation(hal);
        return std::nullopt;
    };
}

// Like command, but passes the operation's return value on for comparison with the row's result.
template <class Operation>
Run query(Operation operation) {
    return [operation](VelnaHal& hal) -> std::optional<std::uint32_t> { return operation(hal); };
}

// The eye-scan words of lanes 0 and 7 as the emulated card shows them before any change: factory
// transmitter settings (swing 0x18) under the lanes' eye measurements.
constexpr std::uint32_t eye_word_0 = 0x1A50u << 15 | 0x18;
// All 17 measurement bits are set, so the word reads 0xFFFF8018. The literal must be unsigned, as
// the shift reaches bit 31.
constexpr std::uint32_t eye_word_7 = 0x1FFFFu << 15 | 0x18;

using VelnaHalSequences = testing::VelnaHalTest;

// Runs each row on a newly built object but on the same card, so register contents carry over from
// row to row. A row that depends on a register's earlier value therefore sets it in its setup.
TEST_F(VelnaHalSequences, EachSequenceLeavesItsRegistersValuesAndPausesInOrder) {
    // Lane masks widen to whole quads in gt_init and the two lane resets: 0x30 becomes 0xF0, 0x11
    // becomes 0xFF, and 0x01 becomes 0x0F. A quad is selected as soon as one of its four lanes is.
    const std::vector<Sequence> sequences{
        {"sw_reset", nothing, command([](VelnaHal& hal) { hal.sw_reset(); }),
         {W(sw_reset, 6), S(100ms), W(sw_reset, 0), W(lane_reset_mask, 0xFF), W(rx_error_counter_reset, 0xFF)}},
        {"clear_sw_config_register", nothing, command([](VelnaHal& hal) { hal.clear_sw_config_register(); }),
         {W(sw_reset, 0xE), S(100ms), W(sw_reset, 0), W(lane_reset_mask, 0xFF), W(rx_error_counter_reset, 0xFF)}},
        {"set_datapath_active(true) before any gt_init", nothing,
         command([](VelnaHal& hal) { hal.set_datapath_active(true); }),
         {W(dov2gpu_gt_active, 0), W(gpu2dov_active, 1)}},
        {"set_datapath_active(true)", after_gt_init(0x1F),
         command([](VelnaHal& hal) { hal.set_datapath_active(true); }),
         {W(dov2gpu_gt_active, 0x1F), W(gpu2dov_active, 1)}},
        {"set_datapath_active(false)", after_gt_init(0x1F),
         command([](VelnaHal& hal) { hal.set_datapath_active(false); }),
         {W(dov2gpu_gt_active, 0), W(gpu2dov_active, 0)}},
        {"gt_init(0x30)",
         [](VelnaHal&, emu::EmulatedCard& card) { card.registers().poke(loopback, 0xFFFFFFFF); },
         command([](VelnaHal& hal) { hal.gt_init(0x30); }),
         {W(delay_active, 0), R(loopback, 0xFFFFFFFF), W(loopback, 0xFFFFFFF8), S(20ms), W(latency_update, 0),
          S(20ms), W(power_up, 0), S(200ms), W(tx_static_data, 0x33333333), W(tx_static_data + 4, 0x33333333),
          S(2ms), W(tx_static_en, 0xF0), S(2ms), W(tx_enable, 0xF0), S(2ms), W(power_up, 0xF0), S(200ms),
          W(sw_reset, 9), S(20ms), W(rx_lpmen, 0xF0), S(20ms), W(sw_reset, 0), S(20ms)}},
        {"gt_init(0x11)", [](VelnaHal&, emu::EmulatedCard& card) { card.registers().poke(loopback, 0x105); },
         command([](VelnaHal& hal) { hal.gt_init(0x11); }),
         {W(delay_active, 0), R(loopback, 0x105), W(loopback, 0x100), S(20ms), W(latency_update, 0),
          S(20ms), W(power_up, 0), S(200ms), W(tx_static_data, 0x33333333), W(tx_static_data + 4, 0x33333333),
          S(2ms), W(tx_static_en, 0xFF), S(2ms), W(tx_enable, 0xFF), S(2ms), W(power_up, 0xFF), S(200ms),
          W(sw_reset, 9), S(20ms), W(rx_lpmen, 0xFF), S(20ms), W(sw_reset, 0), S(20ms)}},
        // Bits above lane 7 go wherever the whole mask is written.
        {"gt_delay_enable", after_gt_init(0x10F), command([](VelnaHal& hal) { hal.gt_delay_enable(); }),
         {W(lane_reset_mask, 0xFF), W(mon_active, 0x10F), W(rx_error_counter_reset, 0xFF),
          W(rx_error_counter_active, 0x10F), W(sw_reset, 6), S(100ms), W(sw_reset, 0), W(delay_active, 0x10F)}},
        {"gt_tx_reset(0x01)", after_gt_init(0xF0), command([](VelnaHal& hal) { hal.gt_tx_reset(0x01); }),
         {W(tx_reset, 0x0F), S(2ms), W(tx_reset, 0), S(2ms)}},
        // The reset's mask is the argument's, not the stored lanes'.
        {"gt_rx_reset(0x80)", after_gt_init(0x0F), command([](VelnaHal& hal) { hal.gt_rx_reset(0x80); }),
         {W(rx_reset, 0xF0), S(2ms), W(rx_reset, 0), S(4s)}},
        {"gt_set_preamble(true)", after_gt_init(0x0F), command([](VelnaHal& hal) { hal.gt_set_preamble(true); }),
         {W(tx_enable, 0), S(20ms)}},
        {"gt_set_preamble(false)", after_gt_init(0x0F), command([](VelnaHal& hal) { hal.gt_set_preamble(false); }),
         {W(tx_enable, 0x0F), S(20ms)}},
        {"gt_set_calib_test(true)", after_gt_init(0x0F), command([](VelnaHal& hal) { hal.gt_set_calib_test(true); }),
         {W(tx_static_en, 0), S(20ms), W(calib_en, 0x0F), S(200ms)}},
        {"gt_set_calib_test(false)", after_gt_init(0x0F),
         command([](VelnaHal& hal) { hal.gt_set_calib_test(false); }), {W(calib_en, 0), S(200ms)}},
        {"gt_get_calib_result",
         [](VelnaHal& hal, emu::EmulatedCard&) {
             hal.gt_init(0x0F);
             // Has to follow gt_init, which turns the static pattern on. This call turns it off
             // again, and no lane calibrates while it is in force.
             hal.gt_set_calib_test(true);
         },
         query([](VelnaHal& hal) { return hal.gt_get_calib_result(); }),
         {W(latency_update, 0x0F), S(200ms), R(calib_status, 0x0F), S(20ms), W(latency_update, 0), S(200ms)},
         0x0F},
        // Only the low byte of the lock check changes.
        {"gt_get_lock_result",
         [](VelnaHal& hal, emu::EmulatedCard& card) {
             hal.gt_init(0x0F);
             // Distinct upper bits make a lost read-modify-write visible: (0xABCD12FF & ~0xFF) |
             // 0x0F = 0xABCD120F.
             card.registers().poke(check_locked, 0xABCD12FF);
         },
         query([](VelnaHal& hal) { return hal.gt_get_lock_result(); }),
         {R(check_locked, 0xABCD12FF), W(check_locked, 0xABCD120F), S(200ms), R(rx_locked, 0x0F)}, 0x0F},
        {"gt_get_stable_result", after_gt_init(0x0F), query([](VelnaHal& hal) { return hal.gt_get_stable_result(); }),
         {R(rx_data_stable, 0x0F)}, 0x0F},
        // Lane 8 does not exist (its offset would be the power register's): skipped. The fields are
        // cut to five bits; the eye measurement above them stays as read.
        {"gt_set_eye_scan_params",
         [](VelnaHal&, emu::EmulatedCard& card) { card.gt().set_eye_measurement(7, 0x1FFFF); },
         command([](VelnaHal& hal) {
             // The invalid entry sits in the middle to show that the ones after it still apply.
             // Lane 7's 0x3F is cut to 0x1F, so its word becomes 0xFFFF883F; lane 0's becomes
             // 0x0D281483.
             hal.gt_set_eye_scan_params({{7, 0x3F, 1, 2}, {8, 1, 1, 1}, {0, 3, 4, 5}});
         }),
         {R(eye_scan_7, eye_word_7), W(eye_scan_7, 0xFFFF8000u | 0x1F | 1 << 5 | 2 << 10), R(eye_scan_0, eye_word_0),
          W(eye_scan_0, 0x1A50u << 15 | 3 | 4 << 5 | 5 << 10)}},
    };

    for (const auto& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        // Drops the lane mask stored by the previous row. The reference is valid only until the
        // next rebuild.
        VelnaHal& object = rebuild();
        sequence.setup(object, *card);
        // Needed after the setup, whose gt_init would otherwise put its own writes and pauses at
        // the head of the log.
        card->registers().clear_log();
        const auto result = sequence.run(object);
        // The match is exact in length and order, so an extra access fails as surely as a missing
        // one. Comparing descriptions makes a mismatch print as readable text.
        EXPECT_THAT(describe(events()), ElementsAreArray(describe(sequence.expected)));
        EXPECT_EQ(result, sequence.result);
    }
}

}  // namespace
}  // namespace vq
