#pragma once

#include "emu/i2c_target.hpp"
#include "service/hal/driver_calls.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vq::emu {

// The AXI IIC core behind a QSFP cage's BAR window, as bus master of the cage's I2C bus.
//
// The bus moves one step at each read of the interrupt status or status register (the two registers
// every polling driver reads while it waits): the address byte, one data byte out, one byte in, or a
// stop. Writes only change state, except that setting the master bit on a free bus issues the start
// at once. The level conditions (transmit FIFO empty, receive FIFO above its depth, bus not busy)
// latch again at every step while they hold, so a driver that clears them by writing back what it
// read sees them return; arbitration loss and transmit error latch when they happen. A byte is
// received only when the receive FIFO has room under its interrupt depth, and whether it is
// acknowledged is the no-acknowledge bit's value at that moment.
class AxiIicCore final : public hal::ActiveWindow {
public:
    // One register access as a test sees it.
    struct Access {
        bool write;
        std::uint64_t offset;
        std::uint32_t value;
        friend bool operator==(const Access&, const Access&) = default;
    };

    explicit AxiIicCore(std::shared_ptr<I2cTarget> device);

    std::uint32_t load32(std::uint64_t offset) override;
    void store32(std::uint64_t offset, std::uint32_t value) override;

    // Failure switches. A stuck bus is held low by a wedged device: it reads busy for ever and
    // nothing moves on it; releasing it ends the transaction that was under way.
    void set_bus_stuck(bool stuck);
    // The bus sticks once `bytes` more bytes (addresses included) have crossed it.
    void stick_bus_after(unsigned bytes);

    // Observation. Accesses are logged only while recording, so a long-running emulated service does
    // not collect them for ever; reads are always counted.
    void record(bool on);
    std::vector<Access> log() const;
    std::vector<std::uint32_t> control_writes() const;
    std::uint64_t reads_of(std::uint64_t offset) const;
    std::uint64_t accesses() const;
    // Conditions on the bus so far.
    std::uint64_t starts() const;
    std::uint64_t repeated_starts() const;
    std::uint64_t stops() const;
    bool bus_busy() const;
    // Misuses of the core a real bus would punish: FIFO overflow and underflow, a read transfer
    // stopped after a byte the master acknowledged.
    std::vector<std::string> protocol_faults() const;
    void clear_observations();

private:
    enum class Phase { Idle, Address, Transmit, Receive, Refused };

    std::uint32_t read_register(std::uint64_t offset);
    void write_register(std::uint64_t offset, std::uint32_t value);
    void write_control(std::uint32_t value);
    std::uint32_t status() const;
    void reset();

    // One step of the bus, then the level conditions latch again.
    void tick();
    void step();
    void start();
    void send_address(std::uint8_t byte);
    void transmit(std::uint8_t byte);
    void receive();
    void stop();
    void wire_byte();
    void fault(std::string what);

    mutable std::mutex mutex;
    std::shared_ptr<I2cTarget> device;

    std::uint32_t control = 0;
    std::uint32_t interrupts = 0;
    std::uint32_t rx_depth = 0;
    std::uint32_t gpo = 0;
    std::map<std::uint64_t, std::uint32_t> plain;  // registers with no behaviour here
    std::deque<std::uint8_t> tx_fifo;
    std::deque<std::uint8_t> rx_fifo;

    bool busy = false;  // this core holds the bus (start issued, no stop yet)
    Phase phase = Phase::Idle;
    bool last_received_acked = false;
    bool receive_ended = false;  // a byte went unacknowledged: nothing more is clocked in
    bool stuck = false;
    std::optional<unsigned> stick_countdown;

    bool recording = false;
    std::vector<Access> accesses_log;
    std::map<std::uint64_t, std::uint64_t> read_counts;
    std::uint64_t access_count = 0;
    std::uint64_t start_count = 0;
    std::uint64_t repeated_start_count = 0;
    std::uint64_t stop_count = 0;
    std::vector<std::string> faults;
};

}  // namespace vq::emu
