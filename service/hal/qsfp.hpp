#pragma once
// One QSFP cage's module, managed through the SFF-8636 memory map of its I2C device 0x50.

#include "service/hal/accessors/hal_accessor.hpp"
#include "service/hal/accessors/mmap_accessor.hpp"
#include "service/hal/i2c.hpp"
#include "service/hal/qsfp_status.hpp"

#include <boost/describe/enum.hpp>

#include <cstdint>
#include <string>

namespace vq {

// A module lane, 0 to 3 (SFF-8636 numbers them 1 to 4).
enum class Channel : std::uint8_t { Channel0, Channel1, Channel2, Channel3 };
BOOST_DESCRIBE_ENUM(Channel, Channel0, Channel1, Channel2, Channel3)

// Transmitter input equalisation control code (4 bits).
enum class TXInputEQ : std::uint8_t { NoEq, Eq1dB, Eq2dB, Eq3dB, Eq4dB, Eq5dB, Eq6dB, Eq7dB, Eq8dB, Eq9dB, Eq10dB };
BOOST_DESCRIBE_ENUM(TXInputEQ, NoEq, Eq1dB, Eq2dB, Eq3dB, Eq4dB, Eq5dB, Eq6dB, Eq7dB, Eq8dB, Eq9dB, Eq10dB)

// Receiver output amplitude control code (4 bits), as peak-to-peak ranges.
enum class RXOutputAmp : std::uint8_t { Amp100To400mV, Amp300To600mV, Amp400To800mV, Amp600To1200mV };
BOOST_DESCRIBE_ENUM(RXOutputAmp, Amp100To400mV, Amp300To600mV, Amp400To800mV, Amp600To1200mV)

class QSFP {
public:
    // BAR offsets of the cages' AXI IIC cores and the size of their windows.
    static constexpr std::uint32_t first_cage_base = 0x900000;
    static constexpr std::uint32_t second_cage_base = 0x980000;
    static constexpr std::uint64_t window_size = 0x4090;
    static constexpr std::uint8_t device_address = 0x50;

    // Maps the core's window at `base`; no bus traffic.
    QSFP(std::uint32_t base, hal::Accessor& accessor);

    void set_page(std::uint8_t page);
    bool set_cdr(bool on);
    bool set_squelch(bool on);
    bool set_tx_disable(bool disable);
    bool set_eq(TXInputEQ code);
    bool set_rx_output_amp(RXOutputAmp code);
    bool set_lp_mode_override();
    bool set_tx_disable(bool disable, Channel lane);

    // Raw big-endian readings, unscaled.
    std::uint16_t get_temperature() const;
    std::uint16_t get_voltage() const;
    std::uint16_t get_rx_power(Channel lane) const;

    std::string get_identifier() const;
    std::string get_module_name() const;
    QsfpStatus get_status() const;
    bool is_channel_rx_detected(Channel lane) const;

    // Logs the whole memory map (lower memory and the page selected); a developer aid.
    void diagnostic() const;

    std::uint32_t get_base() const noexcept { return base; }

private:
    // The readings change the module's page select, not this object: they stay usable on a const
    // module, as the health interface needs.
    void select_page(std::uint8_t page) const;
    std::uint8_t read_byte(std::uint8_t address) const;
    std::uint16_t read_u16(std::uint8_t address) const;

    std::uint32_t base;
    mutable hal::I2C<registers::internal::MMapAccessor> i2c;
};

}  // namespace vq
