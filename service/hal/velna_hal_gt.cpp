// The transceiver (GT) sequences of the card's hardware object: fixed runs of register writes and
// pauses in the gt group, plus the QSFP module settings that go with the lanes.

#include "service/hal/register_map.hpp"
#include "service/hal/clock.hpp"
#include "service/hal/velna_hal.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

namespace vq {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t first_quad_lanes = 0x0F;
constexpr std::uint32_t second_quad_lanes = 0xF0;
constexpr std::uint32_t all_lanes = 0xFF;
constexpr std::uint8_t highest_gt = 7;

// Software-reset values of the GT sequences: the GT handlers' reset during initialisation and the
// datapath reset that the latency delay needs.
constexpr std::uint32_t gt_handler_reset = 9;
constexpr std::uint32_t datapath_reset = 6;

// The idle pattern the transmitters send until the calibration test replaces it.
constexpr std::uint32_t static_pattern = 0x33333333;

// Loopback: the low three bits select the mode; clearing them gives normal operation.
constexpr std::uint32_t loopback_mode_bits = 0x7;

// Lock check: its low byte selects the lanes.
constexpr std::uint32_t lock_check_lanes = 0xFF;

// Eye-scan word: three five-bit transmitter fields.
constexpr unsigned eye_field_width = 5;
constexpr std::uint32_t eye_field_mask = (1u << eye_field_width) - 1;
constexpr unsigned tx_diffctrl_bit = 0;
constexpr unsigned tx_precursor_bit = 5;
constexpr unsigned tx_postcursor_bit = 10;
constexpr std::uint32_t eye_fields =
    eye_field_mask << tx_diffctrl_bit | eye_field_mask << tx_precursor_bit | eye_field_mask << tx_postcursor_bit;

// A channel of a module: a port's lane within its quad.
Channel channel_of(unsigned port) { return static_cast<Channel>(port & 3); }

}  // namespace

std::uint8_t VelnaHal::get_quad_bitmap(std::uint32_t mask) {
    const bool first = (mask & first_quad_lanes) != 0;
    const bool second = (mask & second_quad_lanes) != 0;
    return static_cast<std::uint8_t>((first ? first_quad_lanes : 0) | (second ? second_quad_lanes : 0));
}

int VelnaHal::port_to_qsfp_index(int port) { return port > 3 ? 1 : 0; }

void VelnaHal::enable_qsfp_per_bitmap(std::uint32_t mask) {
    if ((mask & first_quad_lanes) != 0) qsfp[0].set_tx_disable(false);
    if ((mask & second_quad_lanes) != 0) qsfp[1].set_tx_disable(false);
}

void VelnaHal::gt_init(std::uint32_t mask) {
    const std::uint32_t quads = get_quad_bitmap(mask);
    lane_mask = mask;
    enable_qsfp_per_bitmap(mask);

    write_word(registers::gt::DelayActive::offset, 0);
    write_word(registers::gt::Loopback::offset, read_word(registers::gt::Loopback::offset) & ~loopback_mode_bits);
    hal::sleep_for(20ms);
    write_word(registers::gt::LatencyUpdate::offset, 0);
    hal::sleep_for(20ms);
    // Power the quads down first, so that they come up from a known state with the static pattern
    // already in place.
    write_word(registers::gt::PowerUp::offset, 0);
    hal::sleep_for(200ms);
    registers.write(registers::gt::TxStaticData::offset, {static_pattern, static_pattern});
    hal::sleep_for(2ms);
    write_word(registers::gt::TxStaticEn::offset, quads);
    hal::sleep_for(2ms);
    write_word(registers::gt::TxEnable::offset, quads);
    hal::sleep_for(2ms);
    write_word(registers::gt::PowerUp::offset, quads);
    hal::sleep_for(200ms);
    write_word(registers::cfg::SwReset::offset, gt_handler_reset);
    hal::sleep_for(20ms);
    write_word(registers::gt::RxLpmen::offset, quads);
    hal::sleep_for(20ms);
    write_word(registers::cfg::SwReset::offset, 0);
    hal::sleep_for(20ms);
}

void VelnaHal::gt_delay_enable() const {
    write_word(registers::gt::sw_reset_lane_mask, all_lanes);
    write_word(registers::gt::MonActive::offset, lane_mask);
    write_word(registers::cfg::RxErrorCounterReset::offset, all_lanes);
    write_word(registers::cfg::RxErrorCounterActive::offset, lane_mask);
    write_word(registers::cfg::SwReset::offset, datapath_reset);
    hal::sleep_for(100ms);
    write_word(registers::cfg::SwReset::offset, 0);
    write_word(registers::gt::DelayActive::offset, lane_mask);
}

void VelnaHal::gt_tx_reset(std::uint32_t mask) const {
    write_word(registers::gt::TxReset::offset, get_quad_bitmap(mask));
    hal::sleep_for(2ms);
    write_word(registers::gt::TxReset::offset, 0);
    hal::sleep_for(2ms);
}

void VelnaHal::gt_rx_reset(std::uint32_t mask) const {
    write_word(registers::gt::RxReset::offset, get_quad_bitmap(mask));
    hal::sleep_for(2ms);
    write_word(registers::gt::RxReset::offset, 0);
    // The receivers need this long to lock and deliver stable data again.
    hal::sleep_for(4s);
}

void VelnaHal::gt_set_preamble(bool preamble) const {
    write_word(registers::gt::TxEnable::offset, preamble ? 0 : lane_mask);
    hal::sleep_for(20ms);
}

void VelnaHal::gt_set_calib_test(bool on) const {
    if (on) {
        // The calibration test replaces the static pattern.
        write_word(registers::gt::TxStaticEn::offset, 0);
        hal::sleep_for(20ms);
        write_word(registers::gt::CalibEn::offset, lane_mask);
    } else {
        write_word(registers::gt::CalibEn::offset, 0);
    }
    hal::sleep_for(200ms);
}

std::uint32_t VelnaHal::gt_get_calib_result() const {
    write_word(registers::gt::LatencyUpdate::offset, lane_mask);
    hal::sleep_for(200ms);
    const std::uint32_t status = read_word(registers::gt::CalibStatus::offset);
    hal::sleep_for(20ms);
    write_word(registers::gt::LatencyUpdate::offset, 0);
    hal::sleep_for(200ms);
    return status;
}

std::uint32_t VelnaHal::gt_get_lock_result() const {
    const std::uint32_t check = read_word(registers::gt::CheckLocked::offset);
    write_word(registers::gt::CheckLocked::offset, (check & ~lock_check_lanes) | (lane_mask & lock_check_lanes));
    hal::sleep_for(200ms);
    return read_word(registers::gt::RxLocked::offset);
}

std::uint32_t VelnaHal::gt_get_stable_result() const { return read_word(registers::gt::RxDataStable::offset); }

void VelnaHal::gt_set_eye_scan_params(const std::vector<hal::EyeScanInfo>& entries) const {
    for (const auto& entry : entries) {
        if (entry.gt > highest_gt) {
            SPDLOG_ERROR("Invalid gt port number: {}", entry.gt);
            continue;
        }
        const std::uint64_t offset = registers::gt::EyeScan::offset + registers::word_bytes * entry.gt;
        const std::uint32_t fields = (entry.diffctl & eye_field_mask) << tx_diffctrl_bit |
                                     (entry.pre & eye_field_mask) << tx_precursor_bit |
                                     (entry.post & eye_field_mask) << tx_postcursor_bit;
        write_word(offset, (read_word(offset) & ~eye_fields) | fields);
    }
}

void VelnaHal::gt_set_qsfp_tx_enable(std::uint8_t port, bool enable) {
    qsfp[static_cast<std::size_t>(port_to_qsfp_index(port))].set_tx_disable(!enable, channel_of(port));
}

std::uint32_t VelnaHal::gt_get_qsfp_rx_indication() const {
    std::uint32_t detected = 0;
    for (unsigned port = 0; port < 8; ++port) {
        const auto& cage = qsfp[static_cast<std::size_t>(port_to_qsfp_index(static_cast<int>(port)))];
        if (cage.is_channel_rx_detected(channel_of(port))) detected |= 1u << port;
    }
    return detected;
}

std::uint32_t VelnaHal::gt_get_qsfp_fem_connected() const {
    // The card has no front-end module sense lines: every port counts as connected.
    return 0xFF;
}

}  // namespace vq
