/*
 * Plays an I2C master as a state machine that a polling driver moves along. load32 and store32
 * take the mutex, charge the access time, keep the counters and pass the offset to read_register
 * or write_register; the private methods rely on that lock. Reading either status register runs
 * tick, where step acts on the current phase. A transfer goes from Idle through Address to
 * Transmit, Receive or Refused and returns to Idle, its bytes passing between the FIFOs and the
 * I2cTarget.
 */
#include "emu/axi_iic_core.hpp"

#include "emu/emulator.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace vq::emu {
namespace {

// Register offsets in the window.
constexpr std::uint64_t gie_register = 0x01C;
constexpr std::uint64_t isr_register = 0x020;
constexpr std::uint64_t ier_register = 0x028;
constexpr std::uint64_t soft_reset_register = 0x040;
constexpr std::uint64_t control_register = 0x100;
constexpr std::uint64_t status_register = 0x104;
constexpr std::uint64_t tx_fifo_register = 0x108;
constexpr std::uint64_t rx_fifo_register = 0x10C;
constexpr std::uint64_t tx_occupancy_register = 0x114;
constexpr std::uint64_t rx_occupancy_register = 0x118;
constexpr std::uint64_t rx_depth_register = 0x120;
constexpr std::uint64_t gpo_register = 0x124;

constexpr std::uint32_t soft_reset_key = 0xA;

// Control bits.
constexpr std::uint32_t cr_enable = 0x01;
constexpr std::uint32_t cr_tx_fifo_reset = 0x02;
constexpr std::uint32_t cr_master = 0x04;
constexpr std::uint32_t cr_no_ack = 0x10;
constexpr std::uint32_t cr_repeated_start = 0x20;

// Status bits.
constexpr std::uint32_t sr_bus_busy = 0x04;
constexpr std::uint32_t sr_tx_full = 0x10;
constexpr std::uint32_t sr_rx_full = 0x20;
constexpr std::uint32_t sr_rx_empty = 0x40;
constexpr std::uint32_t sr_tx_empty = 0x80;

// Interrupt status bits.
constexpr std::uint32_t isr_tx_error = 0x02;
constexpr std::uint32_t isr_tx_empty = 0x04;
constexpr std::uint32_t isr_rx_full = 0x08;
constexpr std::uint32_t isr_bus_not_busy = 0x10;

constexpr std::size_t fifo_depth = 16;

// Time on the wire: a register access is one PCIe round trip; a byte is nine bit times at 100 kHz.
constexpr std::chrono::microseconds access_time{1};
constexpr std::chrono::microseconds byte_time{90};
constexpr std::chrono::microseconds condition_time{5};

void take_time(std::chrono::nanoseconds length) { Emulator::instance().advance_time(length); }

}  // namespace

// The device may be null: send_address then counts the address as refused, so transmit and
// receive, which use the pointer directly, are not reached.
AxiIicCore::AxiIicCore(std::shared_ptr<I2cTarget> device) : device(std::move(device)) {}

std::uint32_t AxiIicCore::load32(std::uint64_t offset) {
    std::lock_guard lock(mutex);
    take_time(access_time);
    ++access_count;
    ++read_counts[offset];
    const std::uint32_t value = read_register(offset);
    if (recording) accesses_log.push_back({false, offset, value});
    return value;
}

void AxiIicCore::store32(std::uint64_t offset, std::uint32_t value) {
    std::lock_guard lock(mutex);
    take_time(access_time);
    ++access_count;
    if (recording) accesses_log.push_back({true, offset, value});
    write_register(offset, value);
}

std::uint32_t AxiIicCore::read_register(std::uint64_t offset) {
    switch (offset) {
        case isr_register:
            // The bus moves before the value is taken, so the read that sends the last queued byte
            // already reports the FIFO as empty.
            tick();
            return interrupts;
        case status_register:
            tick();
            return status();
        case control_register:
            return control;
        case rx_fifo_register: {
            if (rx_fifo.empty()) {
                fault("receive FIFO read while empty");
                return 0;
            }
            const std::uint8_t byte = rx_fifo.front();
            rx_fifo.pop_front();
            return byte;
        }
        case tx_occupancy_register:
            // Occupancy is the count less one: three bytes read as 2. One byte and none both read
            // as 0, and the empty bit of the status register tells them apart.
            return tx_fifo.empty() ? 0 : static_cast<std::uint32_t>(tx_fifo.size() - 1);
        case rx_occupancy_register:
            return rx_fifo.empty() ? 0 : static_cast<std::uint32_t>(rx_fifo.size() - 1);
        case rx_depth_register:
            return rx_depth;
        case gpo_register:
            return gpo;
        default: {
            const auto found = plain.find(offset);
            return found == plain.end() ? 0 : found->second;
        }
    }
}

void AxiIicCore::write_register(std::uint64_t offset, std::uint32_t value) {
    switch (offset) {
        case isr_register:
            // A written 1 toggles its bit. With 0x14 latched, writing 0x14 back leaves 0 and
            // writing 0x04 leaves 0x10, but a 1 written to a clear bit sets it.
            interrupts ^= value & 0xFF;
            return;
        case soft_reset_register:
            if ((value & 0xF) == soft_reset_key) reset();
            return;
        case control_register:
            write_control(value);
            return;
        case tx_fifo_register:
            if ((control & cr_tx_fifo_reset) != 0) {
                fault("transmit FIFO written while held in reset");
            } else if (tx_fifo.size() == fifo_depth) {
                fault("transmit FIFO overflow");
            } else {
                tx_fifo.push_back(static_cast<std::uint8_t>(value));
            }
            return;
        case rx_depth_register:
            // Values 0 to 15 stand for one to sixteen bytes, because tick raises the receive-full
            // bit when the FIFO holds more than this number.
            rx_depth = value & 0xF;
            return;
        case gpo_register:
            gpo = value;
            return;
        case gie_register:
        case ier_register:
        default:
            plain[offset] = value;
            return;
    }
}

// A start needs the master bit to rise in a value that also has the enable bit. The FIFO is
// cleared first, so a stale byte is not taken as the new address when one write does both.
void AxiIicCore::write_control(std::uint32_t value) {
    const std::uint32_t previous = control;
    control = value;
    if ((value & cr_tx_fifo_reset) != 0) tx_fifo.clear();
    // Setting the master bit on a free bus issues the start at once; clearing it asks for a stop,
    // which comes once the transmit FIFO has drained.
    if ((previous & cr_master) == 0 && (value & cr_master) != 0 && (value & cr_enable) != 0) start();
}

std::uint32_t AxiIicCore::status() const {
    std::uint32_t value = 0;
    if (busy || stuck) value |= sr_bus_busy;
    if (tx_fifo.size() == fifo_depth) value |= sr_tx_full;
    if (rx_fifo.size() == fifo_depth) value |= sr_rx_full;
    if (rx_fifo.empty()) value |= sr_rx_empty;
    if (tx_fifo.empty()) value |= sr_tx_empty;
    return value;
}

void AxiIicCore::reset() {
    // A device in the middle of a transaction is told that it ended, though no stop is counted and
    // no time passes. A stuck bus and a pending countdown outlast the reset.
    if (busy && !stuck && device) device->on_stop();
    busy = false;
    phase = Phase::Idle;
    control = 0;
    interrupts = 0;
    rx_depth = 0;
    gpo = 0;
    plain.clear();
    tx_fifo.clear();
    rx_fifo.clear();
}

void AxiIicCore::tick() {
    if (busy && !stuck) step();
    if (tx_fifo.empty()) interrupts |= isr_tx_empty;
    if (rx_fifo.size() > rx_depth) interrupts |= isr_rx_full;
    if (!busy && !stuck) interrupts |= isr_bus_not_busy;
}

void AxiIicCore::step() {
    const bool master = (control & cr_master) != 0;
    // The next queued byte becomes the new transfer's address, so a driver sets the repeated start
    // bit once its earlier data has gone out. With an empty FIFO the request stays pending.
    const bool restart = master && (control & cr_repeated_start) != 0 && !tx_fifo.empty();
    switch (phase) {
        case Phase::Idle:
            return;
        case Phase::Address:
            if (!tx_fifo.empty()) {
                const std::uint8_t address = tx_fifo.front();
                tx_fifo.pop_front();
                send_address(address);
            } else if (!master) {
                stop();
            }
            return;
        case Phase::Refused:
            // After a missing acknowledge the core keeps the bus until the driver asks for the stop.
            if (!master) stop();
            return;
        case Phase::Transmit:
            if (restart) {
                ++repeated_start_count;
                take_time(condition_time);
                // The request is used up, so one control write gives one repeated start. The step
                // called next sends the address that restart found queued and returns, so the
                // recursion is one level deep.
                control &= ~cr_repeated_start;
                phase = Phase::Address;
                step();
            } else if (!tx_fifo.empty()) {
                // Data goes before the stop: with two bytes queued and the master bit cleared, two
                // polls send them and a third issues the stop.
                const std::uint8_t byte = tx_fifo.front();
                tx_fifo.pop_front();
                transmit(byte);
            } else if (!master) {
                stop();
            }
            return;
        case Phase::Receive:
            if (restart) {
                // After an acknowledge the device expects to send another byte. The fault is only
                // noted, and the restart still goes ahead.
                if (last_received_acked) fault("repeated start after an acknowledged read byte");
                ++repeated_start_count;
                take_time(condition_time);
                control &= ~cr_repeated_start;
                phase = Phase::Address;
                step();
            } else if (!master) {
                if (last_received_acked) fault("read transfer stopped after an acknowledged byte");
                stop();
            } else if (!receive_ended && (control & cr_enable) != 0 && rx_fifo.size() <= rx_depth &&
                       rx_fifo.size() < fifo_depth) {
                // The FIFO limit lets a driver set the no-acknowledge bit before the last byte.
                // For four bytes with depth 2, three arrive and the fourth waits; the driver sets
                // the bit and reads one byte, the size falls to 2, and the fourth comes in
                // unacknowledged and sets receive_ended.
                receive();
            }
            return;
    }
}

void AxiIicCore::start() {
    // A bus held by someone else cannot be taken: the core waits, and the driver's poll for a busy
    // bus sees the other holder.
    if (busy || stuck) return;
    busy = true;
    phase = Phase::Address;
    ++start_count;
    take_time(condition_time);
}

void AxiIicCore::send_address(std::uint8_t byte) {
    wire_byte();
    // Bit 0 is the direction and the upper seven bits are the address: 0xA1 reads from device
    // 0x50.
    const bool read = (byte & 1) != 0;
    const bool acked = device && device->on_address(static_cast<std::uint8_t>(byte >> 1), read);
    if (!acked) {
        interrupts |= isr_tx_error;
        // Bytes queued behind a refused address must not reach the wire. The emptied FIFO makes
        // tick latch transmit empty beside the error, so a driver has to look at the error bit
        // first.
        tx_fifo.clear();
        phase = Phase::Refused;
        return;
    }
    phase = read ? Phase::Receive : Phase::Transmit;
    // receive_ended may still be set from the previous read and would keep this one from taking in
    // a byte.
    last_received_acked = false;
    receive_ended = false;
}

void AxiIicCore::transmit(std::uint8_t byte) {
    wire_byte();
    if (!device->on_write(byte)) {
        interrupts |= isr_tx_error;
        tx_fifo.clear();
        phase = Phase::Refused;
    }
}

void AxiIicCore::receive() {
    wire_byte();
    rx_fifo.push_back(device->on_read());
    last_received_acked = (control & cr_no_ack) == 0;
    receive_ended = !last_received_acked;
}

// Both FIFOs and control are left as they are, so received bytes can still be read after the stop.
void AxiIicCore::stop() {
    take_time(condition_time);
    busy = false;
    phase = Phase::Idle;
    last_received_acked = false;
    ++stop_count;
    if (device) device->on_stop();
}

void AxiIicCore::wire_byte() {
    take_time(byte_time);
    // The byte that brings the countdown to zero still completes, and the bus stands still from
    // the next tick. A count of 3 lets three bytes across.
    if (stick_countdown && --*stick_countdown == 0) {
        stick_countdown.reset();
        stuck = true;
    }
}

void AxiIicCore::fault(std::string what) { faults.push_back(std::move(what)); }

void AxiIicCore::set_bus_stuck(bool on) {
    std::lock_guard lock(mutex);
    // Either setting cancels a countdown still pending.
    stick_countdown.reset();
    if (stuck && !on && busy) {
        // The wedged device lets go: whatever transaction was under way is over.
        busy = false;
        phase = Phase::Idle;
        if (device) device->on_stop();
    }
    stuck = on;
}

void AxiIicCore::stick_bus_after(unsigned bytes) {
    std::lock_guard lock(mutex);
    // Zero sticks the bus at once; stored as a countdown it would wrap at the first decrement.
    if (bytes == 0) {
        stuck = true;
    } else {
        stick_countdown = bytes;
    }
}

void AxiIicCore::record(bool on) {
    std::lock_guard lock(mutex);
    recording = on;
}

std::vector<AxiIicCore::Access> AxiIicCore::log() const {
    std::lock_guard lock(mutex);
    return accesses_log;
}

std::vector<std::uint32_t> AxiIicCore::control_writes() const {
    std::lock_guard lock(mutex);
    std::vector<std::uint32_t> writes;
    for (const Access& access : accesses_log) {
        if (access.write && access.offset == control_register) writes.push_back(access.value);
    }
    return writes;
}

std::uint64_t AxiIicCore::reads_of(std::uint64_t offset) const {
    std::lock_guard lock(mutex);
    const auto found = read_counts.find(offset);
    return found == read_counts.end() ? 0 : found->second;
}

std::uint64_t AxiIicCore::accesses() const {
    std::lock_guard lock(mutex);
    return access_count;
}

std::uint64_t AxiIicCore::starts() const {
    std::lock_guard lock(mutex);
    return start_count;
}

std::uint64_t AxiIicCore::repeated_starts() const {
    std::lock_guard lock(mutex);
    return repeated_start_count;
}

std::uint64_t AxiIicCore::stops() const {
    std::lock_guard lock(mutex);
    return stop_count;
}

bool AxiIicCore::bus_busy() const {
    std::lock_guard lock(mutex);
    return busy || stuck;
}

std::vector<std::string> AxiIicCore::protocol_faults() const {
    std::lock_guard lock(mutex);
    return faults;
}

// Clears the record but not the recording switch, the registers or the bus. In the middle of a
// transfer it leaves starts at 0, and the coming stop brings stops to 1.
void AxiIicCore::clear_observations() {
    std::lock_guard lock(mutex);
    accesses_log.clear();
    read_counts.clear();
    access_count = 0;
    start_count = 0;
    repeated_start_count = 0;
    stop_count = 0;
    faults.clear();
}

}  // namespace vq::emu
