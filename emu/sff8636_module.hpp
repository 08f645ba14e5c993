#pragma once

#include "emu/i2c_target.hpp"

#include "service/hal/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vq::emu {

// A paged SFF-8636 (QSFP28) module at I2C address 0x50: lower memory (bytes 0-127) and upper pages
// 00h and 03h (bytes 128-255, the page that byte 127 selects). Its memory lives in the card file, so
// control settings survive like a real module's would across service restarts.
//
// The first data byte of a write sets the register pointer and the following ones are stored from it
// on (only the control bytes are writable; other writes are acknowledged and dropped); a read returns
// bytes from the pointer on. After a write that stored data, the module commits it: for its write
// cycle, a time on the hardware layer's clock (virtual time under the emulator's), it refuses its
// address, which is what a host's acknowledge polling waits out. However often the host asks, or however
// long it is kept from asking, the module answers again once that time has passed.
class Sff8636Module final : public I2cTarget {
public:
    static constexpr std::uint8_t bus_address = 0x50;
    // Lower memory, upper page 00h, upper page 03h.
    static constexpr std::size_t memory_size = 3 * 128;
    // How long committing a write takes: this module's data sheet figure, within the 40 ms that
    // SFF-8636 allows a module for a write (tWR).
    static constexpr std::chrono::milliseconds default_write_cycle{10};

    explicit Sff8636Module(std::span<std::byte> memory);

    // The contents a new module ships with; `cage` (0 or 1) tells the two modules of a card apart.
    void restore_factory(unsigned cage);

    bool on_address(std::uint8_t address, bool read) override;
    bool on_write(std::uint8_t byte) override;
    std::uint8_t on_read() override;
    void on_stop() override;

    // Failure switches.
    void set_present(bool present);          // false: an empty cage, nothing answers
    void set_write_cycle(hal::Clock::duration length);  // the time each write takes to commit
    void set_stays_busy(bool on);                       // the next write is never committed: refused for ever
    void set_nack_read_address(bool on);                // reads are refused, writes still work
    void set_nack_writes(bool on);                      // every byte written is refused

    // Test access to the memory, bypassing the bus. Addresses below 128 are lower memory whatever
    // the page; `page` is 0 or 3.
    std::uint8_t peek(std::uint8_t page, std::uint8_t address) const;
    void poke(std::uint8_t page, std::uint8_t address, std::uint8_t value);
    std::uint8_t selected_page() const;
    // Lower memory, page 00h, page 03h: a copy to compare before and after an operation.
    std::vector<std::uint8_t> image() const;

private:
    std::byte* cell(std::uint8_t page, std::uint8_t address) const;
    std::uint8_t load(std::uint8_t address) const;
    void store(std::uint8_t address, std::uint8_t value);

    mutable std::mutex mutex;
    std::span<std::byte> memory;

    bool addressed = false;
    bool writing = false;
    bool pointer_set = false;
    bool stored_data = false;
    std::uint8_t pointer = 0;
    // When the last write began to commit, and on which clock; none while nothing is being committed.
    std::optional<hal::Clock::time_point> committing_since;
    hal::Clock* committing_clock = nullptr;
    bool busy_for_ever = false;

    bool present = true;
    hal::Clock::duration write_cycle = default_write_cycle;
    bool stays_busy = false;
    bool nack_read_address = false;
    bool nack_writes = false;
};

}  // namespace vq::emu
