#pragma once
// The card's eight gigabit transceivers (GT lanes 0-7, two quads of four) and their calibration logic,
// as the gt group of the register block shows them.
//
// What the lanes do, and how long it takes:
// - A lane runs while its bit of the power register is set; a powered lane needs `power_up_time` to
//   come up.
// - The receiver of a running lane locks when the lock check selects it (low byte of the lock-check
//   register) and the check has been selected for `lock_time`, unless its receive reset is held.
// - Received data is stable on a running, lockable lane whose receive reset was released at least
//   `rx_settle_time` ago (or never pulsed).
// - The latency calibration of a lane completes `calibration_time` after the latency update selects
//   it, provided the calibration test runs on the lane and the static transmit pattern is off there.
// - Each lane's eye-scan word holds its transmitter settings in bits 0-14 (differential swing,
//   pre-cursor, post-cursor, five bits each) and a read-only eye measurement in bits 15-31.
//
// Failure switches make lanes refuse to lock, to calibrate or to settle, and set the eye measurement.
// Writes that a driver must never make (to the read-only result registers, or changing the read-only
// bits of an eye-scan word) are recorded as faults.

#include "emu/register_block.hpp"
#include "service/hal/clock.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vq::emu {

class GtModel final : public RegisterModel {
public:
    static constexpr unsigned lane_count = 8;

    static constexpr hal::Clock::duration power_up_time = std::chrono::milliseconds(100);
    static constexpr hal::Clock::duration lock_time = std::chrono::milliseconds(100);
    static constexpr hal::Clock::duration rx_settle_time = std::chrono::seconds(3);
    static constexpr hal::Clock::duration calibration_time = std::chrono::milliseconds(100);

    // A lane's transmitter settings as its eye-scan word holds them.
    struct Transmitter {
        std::uint8_t swing;
        std::uint8_t precursor;
        std::uint8_t postcursor;
        friend bool operator==(const Transmitter&, const Transmitter&) = default;
    };

    // The settings a card comes up with, and the factory eye measurement of lane n: 0x1A50 + n.
    static constexpr Transmitter factory_transmitter{0x18, 0x00, 0x00};
    static constexpr std::uint32_t factory_eye_measurement = 0x1A50;

    GtModel();

    std::optional<std::uint32_t> on_read(std::uint64_t offset) override;
    void on_write(std::uint64_t offset, std::uint32_t value) override;

    // Failure switches, as lane bitmaps: lanes that never lock, never complete a calibration, never
    // deliver stable data.
    void set_lock_failures(std::uint8_t lanes);
    void set_calibration_failures(std::uint8_t lanes);
    void set_unstable(std::uint8_t lanes);
    // The eye measurement (17 bits) that lane `lane`'s eye-scan word shows in bits 15-31.
    void set_eye_measurement(unsigned lane, std::uint32_t measurement);

    // What the lanes hold.
    std::uint8_t powered_lanes() const;
    std::uint8_t transmitting_lanes() const;
    Transmitter transmitter(unsigned lane) const;
    std::uint8_t loopback_mode() const;
    // Misuses seen so far.
    std::vector<std::string> faults() const;

private:
    std::uint8_t running_lanes() const;
    std::uint8_t lockable_lanes() const;
    std::uint8_t locked_lanes() const;
    std::uint8_t stable_lanes() const;
    std::uint8_t calibrated_lanes() const;
    std::uint32_t eye_word(unsigned lane) const;
    static bool held_for(const std::optional<hal::Clock::time_point>& since, hal::Clock::duration length);
    void fault(std::string what);

    mutable std::mutex mutex;

    std::uint8_t power = 0;
    std::uint8_t tx_enable = 0;
    std::uint8_t rx_reset = 0;
    std::uint8_t lock_check = 0;
    std::uint8_t calibration_test = 0;
    std::uint8_t latency_update = 0;
    std::uint8_t static_pattern = 0;
    std::uint32_t loopback = 0;
    std::array<std::optional<hal::Clock::time_point>, lane_count> powered_since{};
    std::array<std::optional<hal::Clock::time_point>, lane_count> lock_checked_since{};
    std::array<std::optional<hal::Clock::time_point>, lane_count> rx_released_at{};
    std::array<std::optional<hal::Clock::time_point>, lane_count> latency_update_since{};
    std::array<std::uint16_t, lane_count> settings{};  // bits 0-14 of each eye-scan word
    std::array<std::uint32_t, lane_count> eye_measurements{};

    std::uint8_t lock_failures = 0;
    std::uint8_t calibration_failures = 0;
    std::uint8_t unstable = 0;

    std::vector<std::string> protocol_faults;
};

}  // namespace vq::emu
