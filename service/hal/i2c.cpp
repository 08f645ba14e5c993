#include "service/hal/i2c.hpp"

#include "service/hal/clock.hpp"
#include "service/hal/i2c_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace vq::hal {
namespace {

// Tries until `attempt` succeeds or the phase window is over; false when it is over. The time is read
// before each try, so a timeout is declared only after a try that began past the deadline: a thread
// that got the processor back late still tries once.
template <class Attempt>
bool try_within_phase_window(Attempt&& attempt) {
    const auto deadline = clock().now() + i2c_phase_window;
    while (true) {
        const bool expired = clock().now() > deadline;
        if (attempt()) return true;
        if (expired) return false;
    }
}

}  // namespace

template <class A>
I2C<A>::I2C(std::uint8_t device, std::uint32_t base, A&& window)
    : device(device), base(base), iic(std::move(window)) {}

template <class A>
bool I2C<A>::send_address(std::uint8_t address) {
    if (iic.Send(device, &address, 1, XIIC_STOP) == 1) return true;
    iic.WriteReg(XIIC_CR_REG_OFFSET, iic.ReadReg(XIIC_CR_REG_OFFSET) | XIIC_CR_TX_FIFO_RESET_MASK);
    iic.WriteReg(XIIC_CR_REG_OFFSET, XIIC_CR_ENABLE_DEVICE_MASK);
    return false;
}

template <class A>
void I2C<A>::read_bytes(std::uint8_t address, std::uint8_t* buffer, int count) {
    // A negative count would become a huge unsigned one and run past the caller's buffer.
    if (count <= 0) return;
    // Someone else's transfer (or a wedged device) holds the bus: send nothing.
    const bool addressed = try_within_phase_window([&] {
        return (iic.ReadReg(XIIC_SR_REG_OFFSET) & XIIC_SR_BUS_BUSY_MASK) == 0 && send_address(address);
    });
    if (!addressed) {
        throw I2CError(
            fmt::format("I2C read timeout (address phase) at device 0x{:02X}, address 0x{:02X}", device, address));
    }
    const unsigned wanted = static_cast<unsigned>(count);
    const unsigned received = iic.Recv(device, buffer, wanted, XIIC_STOP);
    if (received != wanted) {
        throw I2CError(fmt::format("I2C read failed at device 0x{:02X}, address 0x{:02X} (received {} of {} bytes)",
                                   device, address, received, count));
    }
}

template <class A>
void I2C<A>::write_byte(std::uint8_t address, std::uint8_t value) {
    if (!try_within_phase_window([&] { return send_address(address); })) {
        throw I2CError(
            fmt::format("I2C write timeout (address phase) at device 0x{:02X}, address 0x{:02X}", device, address));
    }

    const std::uint8_t frame[2] = {address, value};
    if (iic.Send(device, frame, 2, XIIC_STOP) != 2) {
        throw I2CError(fmt::format("I2C write failed at device 0x{:02X}, address 0x{:02X}", device, address));
    }

    // The device refuses its address while it commits the write; it is done when it answers again.
    if (!try_within_phase_window([&] { return send_address(address); })) {
        throw I2CError(
            fmt::format("I2C write timeout (ACK phase) at device 0x{:02X}, address 0x{:02X}", device, address));
    }
}

template class I2C<registers::internal::MMapAccessor>;

}  // namespace vq::hal
