#pragma once
// The card's AXI Quad SPI core with its N25Q flash, as the driver reaches it: the service cannot map
// the core, so four registers of the block forward one core-register access at a time (the QSPI
// window): an access word at 0x118/0x11C (bit 63 read, bits 62..32 the core register, bits 31..0 the
// value), a strobe at 0x114, the value read at 0x120 and the access status at 0x124 (bit 31 done;
// bits 29 and 30 a read still running, which of them the window shows depends on its build).
//
// The core has its control, status, slave select and the two FIFOs (256 entries deep). Like the real
// core in master mode with manual slave select, it clocks its transmit FIFO through the flash while
// the flash is selected, the core enabled and the master transaction inhibit bit clear: one byte per
// byte time, each received byte entering the receive FIFO as its byte leaves the transmit FIFO. So a
// long frame is still on the bus when the driver first looks at the core's status, and the driver
// has to wait for it. The bus is brought up to the present on every core access, which keeps the
// model cheap however long the bus has been running.

#include "emu/bmc_model.hpp"
#include "emu/n25q_flash.hpp"
#include "emu/register_block.hpp"
#include "service/hal/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vq::emu {

class QspiFlashModel final : public RegisterModel {
public:
    static constexpr std::size_t fifo_depth = 256;

    // `state`, `primary` and `failsafe` are the card file's QSPI regions; the BMC selects the image.
    QspiFlashModel(std::span<std::byte> state, std::span<std::byte> primary, std::span<std::byte> failsafe,
                   const BmcModel& bmc);

    std::optional<std::uint32_t> on_read(std::uint64_t offset) override;
    void on_write(std::uint64_t offset, std::uint32_t value) override;

    N25qFlash& flash() noexcept { return n25q; }

    // Core protocol faults: FIFO overruns and underruns, unknown core registers, malformed accesses.
    std::vector<std::string> faults() const { return protocol_faults; }

    // Window switches: every access stays pending (it never takes effect), or shows pending for this
    // many status reads before it is done.
    void stall_window(bool on) { stalled = on; }
    void set_window_latency(unsigned status_reads) { latency = status_reads; }
    // What the status word of a read that is not done shows: bit 30 (the default), bit 29, or none
    // of the status bits at all.
    void set_read_running_status(std::uint32_t bits) { read_running_status = bits; }

    // Bus switch: the SPI clock stops after the first byte of each frame, so the transfer never ends
    // and both FIFOs keep bytes (the receive FIFO is not empty, the transmit FIFO not drained).
    void stall_transfer(bool on) { transfer_stalled = on; }

    // One byte on the SPI bus: eight clocks of an 8 MHz SPI clock. The window's accesses take longer,
    // so the first byte of a frame is through before the driver can see the core's status.
    static constexpr hal::Clock::duration byte_time = std::chrono::microseconds(1);

private:
    void access(bool read, std::uint32_t core_register, std::uint32_t value);
    std::uint32_t core_read(std::uint32_t core_register);
    void core_write(std::uint32_t core_register, std::uint32_t value);
    bool bus_running() const noexcept;
    // Clocks through the flash the bytes whose time has come since the bus was last brought up to date.
    void clock_bus();
    void fault(std::string what);

    N25qFlash n25q;

    // Window.
    std::uint32_t access_low = 0;
    std::uint32_t access_high = 0;
    std::uint32_t read_return = 0;
    bool pending_read = false;
    unsigned pending_reads_left = 0;
    bool access_stalled = false;
    bool stalled = false;
    unsigned latency = 0;
    std::uint32_t read_running_status;

    // Core.
    std::uint32_t control;
    std::uint32_t slave_select;
    std::deque<std::uint8_t> transmit;
    std::deque<std::uint8_t> receive;
    // The bus is accounted for up to this time; bytes of the current selection clocked so far.
    hal::Clock::time_point bus_time;
    std::size_t frame_bytes = 0;
    bool transfer_stalled = false;

    std::vector<std::string> protocol_faults;
};

}  // namespace vq::emu
