/*
 * Turns strobes on a small register window into single reads and writes of an emulated SPI core,
 * which passes queued bytes through the flash as time goes by. Access words are only held until a
 * strobe write of 1; access then brings the bus up to the present with clock_bus and lets
 * core_read or core_write act on the FIFOs, control and slave select. Between strobes no byte
 * moves: window reads return what the last access left and count down its pending status. Protocol
 * mistakes are collected as faults, not thrown, and the model carries on.
 */
#include "emu/qspi_flash_model.hpp"

#include <fmt/format.h>

namespace vq::emu {
namespace {

// The window, as offsets in the register block.
constexpr std::uint64_t window_strobe = 0x114;
constexpr std::uint64_t window_access_low = 0x118;
constexpr std::uint64_t window_access_high = 0x11C;
constexpr std::uint64_t window_read_return = 0x120;
constexpr std::uint64_t window_status = 0x124;

constexpr std::uint32_t access_is_read = 1u << 31;
constexpr std::uint32_t status_done = 1u << 31;
constexpr std::uint32_t status_read_running = 1u << 30;  // what this window shows by default

// Core registers.
constexpr std::uint32_t spicr = 0x60;
constexpr std::uint32_t spisr = 0x64;
constexpr std::uint32_t spidtr = 0x68;
constexpr std::uint32_t spidrr = 0x6C;
constexpr std::uint32_t spissr = 0x70;

// Control: system enable, master, FIFO resets (they clear themselves), manual slave select,
// master transaction inhibit.
constexpr std::uint32_t control_enable = 0x02;
constexpr std::uint32_t control_master = 0x04;
constexpr std::uint32_t control_reset_transmit = 0x20;
constexpr std::uint32_t control_reset_receive = 0x40;
constexpr std::uint32_t control_manual_select = 0x80;
constexpr std::uint32_t control_inhibit = 0x100;
constexpr std::uint32_t control_after_reset = control_inhibit | control_manual_select;

// Status: receive empty, receive full, transmit empty, transmit full.
constexpr std::uint32_t status_receive_empty = 0x1;
constexpr std::uint32_t status_receive_full = 0x2;
constexpr std::uint32_t status_transmit_empty = 0x4;
constexpr std::uint32_t status_transmit_full = 0x8;

constexpr std::uint32_t select_deasserted = 0x1;  // slave select bit 0 low selects the flash

}  // namespace

QspiFlashModel::QspiFlashModel(std::span<std::byte> state, std::span<std::byte> primary,
                               std::span<std::byte> failsafe, const BmcModel& bmc)
    : n25q(state, primary, failsafe, bmc),
      read_running_status(status_read_running),
      control(control_after_reset),
      slave_select(0xFFFFFFFF),
      bus_time(hal::clock().now()) {}

std::optional<std::uint32_t> QspiFlashModel::on_read(std::uint64_t offset) {
    switch (offset) {
        case window_read_return:
            return read_return;
        case window_status:
            // A latency of 2 makes two status reads show pending and the third show done. A
            // stalled access skips the countdown and stays pending until another strobe replaces
            // it. A pending write shows 0, since the running bits belong to reads.
            if (access_stalled || pending_reads_left > 0) {
                if (!access_stalled) --pending_reads_left;
                return pending_read ? read_running_status : 0;
            }
            return status_done;
        default:
            return std::nullopt;
    }
}

void QspiFlashModel::on_write(std::uint64_t offset, std::uint32_t value) {
    switch (offset) {
        case window_access_low:
            access_low = value;
            break;
        case window_access_high:
            access_high = value;
            break;
        case window_strobe:
            // Both access words must be in place before the strobe. With 0x80000064 in the high
            // word this reads core register 0x64.
            if (value == 1) access((access_high & access_is_read) != 0, access_high & ~access_is_read, access_low);
            break;
        default:
            break;
    }
}

void QspiFlashModel::access(bool read, std::uint32_t core_register, std::uint32_t value) {
    pending_read = read;
    // The stall is fixed at the strobe: switching it off later does not complete this access.
    access_stalled = stalled;
    if (access_stalled) return;
    pending_reads_left = latency;
    // Bytes already due must pass under the old control and slave select. If this came after the
    // write, a deselect would strand bytes whose time had come.
    clock_bus();
    if (read) {
        if (value != 0) fault(fmt::format("read access word carries the value 0x{:x}", value));
        read_return = core_read(core_register);
    } else {
        core_write(core_register, value);
    }
}

std::uint32_t QspiFlashModel::core_read(std::uint32_t core_register) {
    switch (core_register) {
        case spicr:
            return control;
        case spisr: {
            std::uint32_t status = 0;
            if (receive.empty()) status |= status_receive_empty;
            if (receive.size() >= fifo_depth) status |= status_receive_full;
            if (transmit.empty()) status |= status_transmit_empty;
            if (transmit.size() >= fifo_depth) status |= status_transmit_full;
            return status;
        }
        case spidrr: {
            if (receive.empty()) {
                fault("read of the empty receive FIFO");
                return 0;
            }
            const std::uint8_t byte = receive.front();
            receive.pop_front();
            return byte;
        }
        case spissr:
            return slave_select;
        default:
            fault(fmt::format("read of core register 0x{:x}", core_register));
            return 0;
    }
}

void QspiFlashModel::core_write(std::uint32_t core_register, std::uint32_t value) {
    switch (core_register) {
        case spicr:
            // The reset bits act once and are not stored: writing 0x1E6 empties both FIFOs and
            // leaves 0x186.
            if ((value & control_reset_transmit) != 0) transmit.clear();
            if ((value & control_reset_receive) != 0) receive.clear();
            control = value & ~(control_reset_transmit | control_reset_receive);
            break;
        case spidtr:
            if (transmit.size() >= fifo_depth) {
                fault("transmit FIFO overrun");
            } else {
                transmit.push_back(static_cast<std::uint8_t>(value));
            }
            break;
        case spissr: {
            // Only a change of bit 0 starts or ends a frame; writing the same level again leaves
            // the frame and its byte count alone.
            const bool was_selected = (slave_select & select_deasserted) == 0;
            const bool selects = (value & select_deasserted) == 0;
            slave_select = value;
            if (!was_selected && selects) {
                n25q.select();
                frame_bytes = 0;
            }
            if (was_selected && !selects) {
                // The flash acts on its frame when it is deselected, so no byte may still be queued.
                if (!transmit.empty()) fault("flash deselected with bytes still queued");
                // Queued bytes stay in the FIFO and go out in the next frame unless the driver
                // resets it first.
                n25q.deselect();
            }
            break;
        }
        default:
            fault(fmt::format("write of 0x{:x} to core register 0x{:x}", value, core_register));
            break;
    }
}

bool QspiFlashModel::bus_running() const noexcept {
    return (control & (control_enable | control_master)) == (control_enable | control_master) &&
           (control & control_inhibit) == 0 && (slave_select & select_deasserted) == 0;
}

void QspiFlashModel::clock_bus() {
    const auto now = hal::clock().now();
    const auto clock_stopped = [this] { return transfer_stalled && frame_bytes >= 1; };
    if (bus_running()) {
        // Only whole byte times count: with five bytes queued and 3.5 byte times gone, three bytes
        // pass and bus_time moves on by three. The stop test is repeated for each byte because
        // frame_bytes grows inside the loop.
        while (!transmit.empty() && !clock_stopped() && now - bus_time >= byte_time) {
            const std::uint8_t received = n25q.exchange(transmit.front());
            transmit.pop_front();
            ++frame_bytes;
            bus_time += byte_time;
            // A byte that finds no room is lost although the flash has exchanged it, so a frame
            // longer than 256 bytes needs reads of the receive FIFO while it runs.
            if (receive.size() >= fifo_depth) {
                fault("receive FIFO overrun");
            } else {
                receive.push_back(received);
            }
        }
        // Keeping bus_time saves the part of a byte time already spent. Moving it to now would let
        // a driver that polls faster than one byte time hold the bus still.
        if (!transmit.empty() && !clock_stopped()) return;  // the next byte is on the bus since bus_time
    }
    // An idle or stopped bus starts its next byte from now.
    bus_time = now;
}

void QspiFlashModel::fault(std::string what) { protocol_faults.push_back(std::move(what)); }

}  // namespace vq::emu
