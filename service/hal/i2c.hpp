#pragma once
// Byte-level access to one I2C device behind an AXI IIC core: register reads and single-byte writes
// with the address-phase and acknowledge-phase retry windows that QSFP modules need.

#include "service/hal/accessors/mmap_accessor.hpp"
#include "service/hal/xilinx/xiic.hpp"

#include <chrono>
#include <cstdint>

namespace vq::hal {

// How long a device may refuse its address (bus busy, not acknowledged, busy with a write) before an
// I2C call gives up.
inline constexpr std::chrono::milliseconds i2c_phase_window{100};

template <class A>
class I2C {
public:
    // `window` is the core's mapped register window; no bus traffic.
    I2C(std::uint8_t device, std::uint32_t base, A&& window);

    // Reads `count` bytes from register `address` on; throws vq::I2CError.
    void read_bytes(std::uint8_t address, std::uint8_t* buffer, int count);
    // Writes one byte and waits for the device to finish the write; throws vq::I2CError.
    void write_byte(std::uint8_t address, std::uint8_t value);

    std::uint8_t get_device() const noexcept { return device; }
    std::uint32_t get_base() const noexcept { return base; }

private:
    // One address-phase try (the register address alone); after a failed try the transmit FIFO is
    // reset so that no stale byte goes out with the next one.
    bool send_address(std::uint8_t address);

    std::uint8_t device;
    std::uint32_t base;
    XIic iic;
};

extern template class I2C<registers::internal::MMapAccessor>;

}  // namespace vq::hal
