/*
 * Emulates the transceiver lanes by storing what the driver writes and working out the result
 * registers only when they are read. A write keeps its lane bitmap and, where time matters, the
 * moment each lane's bit changed; a read compares those moments with the clock and combines the
 * bitmaps, so no timer or thread advances the state. Failure switches are masked in at that same
 * point. Public methods take the mutex, which is not recursive; the private helpers expect it to
 * be held and must not call back into public methods.
 */
#include "emu/gt_model.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace vq::emu {
namespace {

// The gt group of the register block, as the FPGA design lays it out.
constexpr std::uint64_t check_locked = 0x600;
constexpr std::uint64_t tx_enable_register = 0x604;
constexpr std::uint64_t calib_en = 0x608;
constexpr std::uint64_t latency_update_register = 0x60C;
constexpr std::uint64_t rx_reset_register = 0x610;
constexpr std::uint64_t rx_locked = 0x61C;
constexpr std::uint64_t calib_status = 0x630;
constexpr std::uint64_t tx_static_en = 0x648;
constexpr std::uint64_t loopback_register = 0x6E8;
constexpr std::uint64_t eye_scan_first = 0x6EC;
// 0x6EC + 4 * 7 = 0x708, the word just below the power register at 0x70C.
constexpr std::uint64_t eye_scan_last = eye_scan_first + 4 * (GtModel::lane_count - 1);
constexpr std::uint64_t power_up = 0x70C;
constexpr std::uint64_t rx_data_stable = 0x710;

// Eye-scan word: three 5-bit transmitter fields, then the read-only measurement.
constexpr std::uint32_t settings_mask = 0x7FFF;
constexpr unsigned measurement_shift = 15;
// 17 bits, which with the 15 settings bits fill the 32-bit word exactly.
constexpr std::uint32_t measurement_mask = 0x1FFFF;
constexpr unsigned field_width = 5;
constexpr std::uint32_t field_mask = (1u << field_width) - 1;

constexpr std::uint32_t loopback_mode_mask = 0x7;

// Each field is cut to five bits so that an oversized value cannot spill into its neighbour. Swing
// 0x18 with pre-cursor 1 gives 0x18 | 1 << 5 = 0x38.
std::uint16_t settings_word(const GtModel::Transmitter& tx) {
    return static_cast<std::uint16_t>((tx.swing & field_mask) | (tx.precursor & field_mask) << field_width |
                                      (tx.postcursor & field_mask) << (2 * field_width));
}

std::uint8_t lanes_of(std::uint32_t value) { return static_cast<std::uint8_t>(value); }

bool has(std::uint8_t lanes, unsigned lane) { return ((static_cast<unsigned>(lanes) >> lane) & 1u) != 0; }

}  // namespace

// Lane 2, for example, first reads as 0x1A52 << 15 | 0x18 = 0x0D290018. Power starts at zero, so
// no lane reports lock, stability or calibration yet.
GtModel::GtModel() {
    for (unsigned lane = 0; lane < lane_count; ++lane) {
        settings[lane] = settings_word(factory_transmitter);
        eye_measurements[lane] = factory_eye_measurement + lane;
    }
}

// nullopt means the model computes nothing for this offset, which includes the control registers
// it follows in on_write.
std::optional<std::uint32_t> GtModel::on_read(std::uint64_t offset) {
    std::lock_guard lock(mutex);
    switch (offset) {
        case rx_locked:
            return locked_lanes();
        case calib_status:
            return calibrated_lanes();
        case rx_data_stable:
            return stable_lanes();
        default:
            break;
    }
    // Unaligned offsets inside the range are not eye-scan words. Offset 0x6F4 is lane (0x6F4 -
    // 0x6EC) / 4 = 2.
    if (offset >= eye_scan_first && offset <= eye_scan_last && offset % 4 == 0) {
        return eye_word(static_cast<unsigned>((offset - eye_scan_first) / 4));
    }
    return std::nullopt;
}

void GtModel::on_write(std::uint64_t offset, std::uint32_t value) {
    std::lock_guard lock(mutex);
    // Read once, so that lanes switched by the same write share one start time.
    const auto now = hal::clock().now();
    const std::uint8_t lanes = lanes_of(value);
    // Per-lane timestamps follow the bits that changed; a bit written again as it was keeps its time.
    const auto follow = [&](std::uint8_t& current, auto& since) {
        for (unsigned lane = 0; lane < lane_count; ++lane) {
            // With 0x01 current, writing 0x03 stamps lane 1 and leaves lane 0's time alone;
            // writing 0x02 after that clears lane 0's time, so setting it again starts its wait
            // afresh.
            if (has(lanes, lane) && !has(current, lane)) since[lane] = now;
            if (!has(lanes, lane)) since[lane].reset();
        }
        // Stored after the loop, which needs the old bitmap to recognise a rising bit.
        current = lanes;
    };
    switch (offset) {
        case power_up:
            follow(power, powered_since);
            return;
        case check_locked:
            follow(lock_check, lock_checked_since);
            return;
        case latency_update_register:
            follow(latency_update, latency_update_since);
            return;
        case rx_reset_register:
            // Only the falling edge counts: going from 0xFF to 0xF0 stamps lanes 0-3. Asserting
            // the reset again leaves the old time in place, which does no harm because
            // lockable_lanes masks a held lane.
            for (unsigned lane = 0; lane < lane_count; ++lane) {
                if (has(rx_reset, lane) && !has(lanes, lane)) rx_released_at[lane] = now;
            }
            rx_reset = lanes;
            return;
        case tx_enable_register:
            tx_enable = lanes;
            return;
        case calib_en:
            calibration_test = lanes;
            return;
        case tx_static_en:
            static_pattern = lanes;
            return;
        case loopback_register:
            loopback = value;
            return;
        case rx_locked:
        case calib_status:
        case rx_data_stable:
            fault(fmt::format("write of 0x{:x} to the read-only register 0x{:x}", value, offset));
            return;
        default:
            break;
    }
    if (offset >= eye_scan_first && offset <= eye_scan_last && offset % 4 == 0) {
        const auto lane = static_cast<unsigned>((offset - eye_scan_first) / 4);
        // A driver has to read the word and write its upper bits back unchanged. A mismatch is
        // recorded, yet the settings are still taken and the measurement stays as it was.
        if ((value >> measurement_shift) != eye_measurements[lane]) {
            fault(fmt::format("eye-scan word of lane {} written with measurement bits 0x{:x}, showing 0x{:x}", lane,
                              value >> measurement_shift, eye_measurements[lane]));
        }
        settings[lane] = static_cast<std::uint16_t>(value & settings_mask);
    }
}

// Applied when a register is read, so a lane that already shows lock loses it at once and regains
// it when the switch is cleared.
void GtModel::set_lock_failures(std::uint8_t lanes) {
    std::lock_guard lock(mutex);
    lock_failures = lanes;
}

void GtModel::set_calibration_failures(std::uint8_t lanes) {
    std::lock_guard lock(mutex);
    calibration_failures = lanes;
}

void GtModel::set_unstable(std::uint8_t lanes) {
    std::lock_guard lock(mutex);
    unstable = lanes;
}

void GtModel::set_eye_measurement(unsigned lane, std::uint32_t measurement) {
    if (lane >= lane_count) throw std::out_of_range("no such GT lane");
    std::lock_guard lock(mutex);
    // Without the mask, a wider value could never equal the 17 bits that on_write compares it
    // with.
    eye_measurements[lane] = measurement & measurement_mask;
}

// The power bits as written, including lanes still within their power-up time.
std::uint8_t GtModel::powered_lanes() const {
    std::lock_guard lock(mutex);
    return power;
}

std::uint8_t GtModel::transmitting_lanes() const {
    std::lock_guard lock(mutex);
    return tx_enable;
}

GtModel::Transmitter GtModel::transmitter(unsigned lane) const {
    if (lane >= lane_count) throw std::out_of_range("no such GT lane");
    std::lock_guard lock(mutex);
    const std::uint16_t word = settings[lane];
    return {static_cast<std::uint8_t>(word & field_mask), static_cast<std::uint8_t>((word >> field_width) & field_mask),
            static_cast<std::uint8_t>((word >> (2 * field_width)) & field_mask)};
}

std::uint8_t GtModel::loopback_mode() const {
    std::lock_guard lock(mutex);
    return static_cast<std::uint8_t>(loopback & loopback_mode_mask);
}

std::vector<std::string> GtModel::faults() const {
    std::lock_guard lock(mutex);
    return protocol_faults;
}

// False when there is no start time. The limit is inclusive: a lane powered exactly 100 ms ago is
// up.
bool GtModel::held_for(const std::optional<hal::Clock::time_point>& since, hal::Clock::duration length) {
    return since && hal::clock().now() - *since >= length;
}

std::uint8_t GtModel::running_lanes() const {
    std::uint8_t lanes = 0;
    for (unsigned lane = 0; lane < lane_count; ++lane) {
        if (held_for(powered_since[lane], power_up_time)) lanes |= static_cast<std::uint8_t>(1u << lane);
    }
    return lanes;
}

// The conditions that lock, stability and calibration share; the lock check itself is not among
// them.
std::uint8_t GtModel::lockable_lanes() const {
    return static_cast<std::uint8_t>(running_lanes() & ~rx_reset & ~lock_failures);
}

// The two waits overlap. Lock check at 0 ms and power at 50 ms give lock at 150 ms, when the later
// of them ends.
std::uint8_t GtModel::locked_lanes() const {
    std::uint8_t lanes = 0;
    for (unsigned lane = 0; lane < lane_count; ++lane) {
        if (held_for(lock_checked_since[lane], lock_time)) lanes |= static_cast<std::uint8_t>(1u << lane);
    }
    return static_cast<std::uint8_t>(lanes & lockable_lanes());
}

std::uint8_t GtModel::stable_lanes() const {
    std::uint8_t lanes = 0;
    for (unsigned lane = 0; lane < lane_count; ++lane) {
        // No release time means the reset was never pulsed, so there is nothing to settle from.
        if (!rx_released_at[lane] || held_for(rx_released_at[lane], rx_settle_time)) {
            lanes |= static_cast<std::uint8_t>(1u << lane);
        }
    }
    return static_cast<std::uint8_t>(lanes & lockable_lanes() & ~unstable);
}

// Only the latency update is timed. If it has been selected for 200 ms when the test is switched
// on, the lane reads as calibrated immediately.
std::uint8_t GtModel::calibrated_lanes() const {
    std::uint8_t lanes = 0;
    for (unsigned lane = 0; lane < lane_count; ++lane) {
        if (held_for(latency_update_since[lane], calibration_time)) lanes |= static_cast<std::uint8_t>(1u << lane);
    }
    return static_cast<std::uint8_t>(lanes & calibration_test & ~static_pattern & lockable_lanes() &
                                     ~calibration_failures);
}

std::uint32_t GtModel::eye_word(unsigned lane) const {
    return settings[lane] | eye_measurements[lane] << measurement_shift;
}

// Misuse is collected rather than thrown, so the driver under test carries on and the test
// inspects the list afterwards.
void GtModel::fault(std::string what) { protocol_faults.push_back(std::move(what)); }

}  // namespace vq::emu
