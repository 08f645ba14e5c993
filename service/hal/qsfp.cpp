/*
 * Drives an optical module through reads and writes on its I2C register map: setters change lane
 * and power controls, getters return raw monitor counts or identification text, and get_status
 * gathers several of these into one record. The module's page select is state shared between
 * calls: addresses from 128 up refer to the page selected last, so the setters select their page
 * before they write. Raw counts are scaled by the methods that use them, not by the getters.
 * Nothing here takes a lock, so a page selection and the access that relies on it must not be
 * interleaved with another thread's calls.
 */
#include "service/hal/qsfp.hpp"

#include "service/hal/clock.hpp"
#include "service/hal/qsfp_diagnostics.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace vq {
namespace {

// SFF-8636 memory map: lower memory (0-127), then the upper page selected by byte 127.
namespace sff8636 {
constexpr std::uint8_t identifier = 0;
constexpr std::uint8_t qsfp28_identifier = 0x11;
constexpr std::uint8_t temperature = 22;  // big-endian, signed, 1/256 degree C
constexpr std::uint8_t supply_voltage = 26;  // big-endian, unsigned, 100 uV
constexpr std::uint8_t rx_power = 34;  // two bytes per lane, big-endian, 0.1 uW
constexpr std::uint8_t tx_disable = 86;  // bit n: lane n
constexpr std::uint8_t power_control = 93;
constexpr std::uint8_t cdr_control = 98;
constexpr std::uint8_t page_select = 127;
// Upper page 00h.
constexpr std::uint8_t vendor_name = 148;
constexpr std::uint8_t vendor_serial = 196;
constexpr int vendor_text_length = 16;
// Upper page 03h.
constexpr std::uint8_t tx_input_equalization = 234;  // and 235, one code per lane nibble
constexpr std::uint8_t rx_output_amplitude = 238;  // and 239
constexpr std::uint8_t squelch_disable = 240;
}  // namespace sff8636

constexpr std::uint8_t page_00 = 0x00;
constexpr std::uint8_t page_03 = 0x03;

// The power-mode override bit of the power control byte.
constexpr std::uint8_t lp_mode_override = 0x01;

// A lane receives light above -7 dBm.
constexpr float rx_detect_threshold_dbm = -7.0f;

// get_identifier waits this long for a module that is still starting up.
constexpr std::chrono::seconds identifier_wait{2};

// Both lane nibbles of a 4-bit control code.
std::uint8_t both_lanes(std::uint8_t code) { return static_cast<std::uint8_t>((code << 4 | code) & 0xFF); }

}  // namespace

// In the initialisers `base` is the parameter, which hides the member of the same name.
QSFP::QSFP(std::uint32_t base, hal::Accessor& accessor)
    : base(base), i2c(device_address, base, registers::internal::MMapAccessor(base, window_size, accessor)) {}

void QSFP::select_page(std::uint8_t page) const { i2c.write_byte(sff8636::page_select, page); }

// The choice lasts until another call selects a page; get_temperature, for one, leaves page 00
// selected. Call this directly before the access that depends on it.
void QSFP::set_page(std::uint8_t page) { select_page(page); }

std::uint8_t QSFP::read_byte(std::uint8_t address) const {
    std::uint8_t value = 0;
    i2c.read_bytes(address, &value, 1);
    return value;
}

// High byte first: 0x19 at `address` and 0x80 behind it give 0x1980. `address` must be below 255,
// or the second address wraps to 0.
std::uint16_t QSFP::read_u16(std::uint8_t address) const {
    const std::uint8_t high = read_byte(address);
    const std::uint8_t low = read_byte(static_cast<std::uint8_t>(address + 1));
    return static_cast<std::uint16_t>(high << 8 | low);
}

bool QSFP::set_cdr(bool on) {
    select_page(page_00);
    i2c.write_byte(sff8636::cdr_control, on ? 0xFF : 0x00);
    return true;
}

bool QSFP::set_squelch(bool on) {
    // The byte disables squelch: all ones turn it off on every lane.
    select_page(page_03);
    i2c.write_byte(sff8636::squelch_disable, on ? 0x00 : 0xFF);
    return true;
}

bool QSFP::set_tx_disable(bool disable) {
    select_page(page_00);
    // Overwrites the whole byte, so choices made earlier for single lanes are lost.
    i2c.write_byte(sff8636::tx_disable, disable ? 0x0F : 0x00);
    return true;
}

bool QSFP::set_eq(TXInputEQ code) {
    // Two bytes with two lanes each cover the four lanes: Eq3dB is code 3, so both registers get
    // 0x33.
    const std::uint8_t value = both_lanes(static_cast<std::uint8_t>(code));
    select_page(page_03);
    i2c.write_byte(sff8636::tx_input_equalization, value);
    i2c.write_byte(sff8636::tx_input_equalization + 1, value);
    return true;
}

bool QSFP::set_rx_output_amp(RXOutputAmp code) {
    const std::uint8_t value = both_lanes(static_cast<std::uint8_t>(code));
    select_page(page_03);
    i2c.write_byte(sff8636::rx_output_amplitude, value);
    i2c.write_byte(sff8636::rx_output_amplitude + 1, value);
    return true;
}

bool QSFP::set_lp_mode_override() {
    select_page(page_00);
    // Replaces the whole byte, so the other power control bits become 0.
    i2c.write_byte(sff8636::power_control, lp_mode_override);
    return true;
}

bool QSFP::set_tx_disable(bool disable, Channel lane) {
    select_page(page_00);
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(lane));
    // Read, change one bit, write back, so that the other lanes keep their state: with 0x01 in the
    // register, disabling Channel2 writes 0x05 and enabling it again writes 0x01.
    std::uint8_t value = read_byte(sff8636::tx_disable);
    value = disable ? static_cast<std::uint8_t>(value | bit) : static_cast<std::uint8_t>(value & ~bit);
    i2c.write_byte(sff8636::tx_disable, value);
    return true;
}

std::uint16_t QSFP::get_temperature() const {
    select_page(page_00);
    return read_u16(sff8636::temperature);
}

std::uint16_t QSFP::get_voltage() const {
    select_page(page_00);
    return read_u16(sff8636::supply_voltage);
}

std::uint16_t QSFP::get_rx_power(Channel lane) const {
    select_page(page_00);
    // Channel2 is read from 34 + 2 * 2 = 38 and 39.
    return read_u16(static_cast<std::uint8_t>(sff8636::rx_power + 2 * static_cast<unsigned>(lane)));
}

std::string QSFP::get_identifier() const {
    const auto start = hal::clock().now();
    select_page(page_00);
    // A module that is still starting up may answer something else for a while.
    while (true) {
        const std::uint8_t identifier = read_byte(sff8636::identifier);
        if (identifier == sff8636::qsfp28_identifier) return std::string(1, static_cast<char>(identifier));
        // The limit is checked after a mismatch, so the module is read at least once and a late
        // but correct answer is still accepted. The string returned holds the raw byte 0x11, not
        // readable text.
        if (hal::clock().now() - start > identifier_wait) throw std::runtime_error("Invalid QSFP identifier");
    }
}

std::string QSFP::get_module_name() const {
    std::array<std::uint8_t, sff8636::vendor_text_length> name{};
    i2c.read_bytes(sff8636::vendor_name, name.data(), sff8636::vendor_text_length);
    // A leading zero byte counts as no name.
    if (name[0] == 0) throw std::runtime_error("Invalid QSFP module name");
    return std::string(name.begin(), name.end());
}

QsfpStatus QSFP::get_status() const {
    std::array<std::uint8_t, sff8636::vendor_text_length> serial{};
    i2c.read_bytes(sff8636::vendor_serial, serial.data(), sff8636::vendor_text_length);
    QsfpStatus status;
    status.serial.assign(serial.begin(), serial.end());
    status.module_name = get_module_name();
    // The signed cast must come before the scaling: 0xFF00 is then -256 and gives -1.0 degrees,
    // where the unsigned count would give 255. 0x1980 gives 25.5.
    status.temperature = static_cast<float>(static_cast<std::int16_t>(get_temperature()) * 0.00390625);
    status.voltage = static_cast<float>(get_voltage() / 100.0);
    return status;
}

bool QSFP::is_channel_rx_detected(Channel lane) const {
    const std::uint16_t raw = get_rx_power(lane);
    SPDLOG_TRACE("Rx power: {:x}", raw);
    // One count is 1e-7 W, or 1e-4 mW: 2000 counts are 0.2 mW, about -6.99 dBm, and count as
    // light, while 1995 fall just short. A count of 0 gives minus infinity, which compares as no
    // light.
    const double milliwatts = raw * 1e-7 * 1000;
    const float dbm = static_cast<float>(10 * std::log10(milliwatts));
    return dbm > rx_detect_threshold_dbm;
}

void QSFP::diagnostic() const {
    SPDLOG_INFO("QSFP: 0x{:x}", base);
    diagnostics::QSFPDiagnostics map;
    // The counter is wider than a byte because it has to reach 256 to end the loop.
    for (unsigned address = 0; address < map.data.size(); ++address) {
        i2c.read_bytes(static_cast<std::uint8_t>(address), &map.data[address], 1);
    }
    // Comes after the loop, so the dump shows the page that was selected on entry; page 00 stays
    // selected on return.
    select_page(page_00);
    map.print_diagnostic_data();
}

}  // namespace vq
