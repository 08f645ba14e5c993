#pragma once

#include <cstdint>

namespace vq::emu {

// A device on an emulated I2C bus, as the bus master sees it one byte at a time.
class I2cTarget {
public:
    virtual ~I2cTarget() = default;
    // A start or repeated start followed by a 7-bit address; true acknowledges (the device is there,
    // the address is its own and it is not busy).
    virtual bool on_address(std::uint8_t address, bool read) = 0;
    // A byte from the master; true acknowledges.
    virtual bool on_write(std::uint8_t byte) = 0;
    // The device's next byte for the master.
    virtual std::uint8_t on_read() = 0;
    // A stop condition, or the end of the transaction when the bus is reset.
    virtual void on_stop() = 0;
};

}  // namespace vq::emu
