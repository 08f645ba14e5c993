#pragma once
// The card's AXI Quad SPI core with its N25Q flash, as the driver reaches it: the service cannot map
// the core, so four registers of the block forward one core-register access at a time (the QSPI
// window): an access word at 0x118/0x11C (bit 63 read, bits 62..32 the core register, bits 31..0 the
// value), a strobe at 0x114, the value read at 0x120 and the access status at 0x124 (bit 31 done,
// bit 30 a read still running).
//
// The core has its control, status, slave select and the two FIFOs (256 entries deep). Like the real
// core in master mode with manual slave select, it clocks its transmit FIFO through the flash while
// the flash is selected, the core enabled and the master transaction inhibit bit clear, one received
// byte per byte sent; here that happens at once, on the access that makes it possible.

#include "emu/bmc_model.hpp"
#include "emu/n25q_flash.hpp"
#include "emu/register_block.hpp"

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

private:
    void access(bool read, std::uint32_t core_register, std::uint32_t value);
    std::uint32_t core_read(std::uint32_t core_register);
    void core_write(std::uint32_t core_register, std::uint32_t value);
    // Clocks the transmit FIFO through the flash when the core is allowed to.
    void run_transfer();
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

    // Core.
    std::uint32_t control;
    std::uint32_t slave_select;
    std::deque<std::uint8_t> transmit;
    std::deque<std::uint8_t> receive;

    std::vector<std::string> protocol_faults;
};

}  // namespace vq::emu
