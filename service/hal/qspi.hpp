#pragma once
// The FPGA flash: a Micron N25Q serial NOR flash behind a Xilinx AXI Quad SPI core. The service cannot
// map the core; four periph registers forward one core-register read or write at a time (the QSPI
// window). Everything here is built on that window: SPI transactions, the flash's status and
// identification, erasing, and reads and programs of at most 128 bytes.
//
// The object keeps no state of its own (the flash keeps its extended address register and address
// mode across calls). It has no lock: a transaction is a long sequence of window accesses, so the
// card's owner lets one thread at a time use it.

#include "service/hal/accessors/registers_accessor.hpp"
#include "service/hal/flash_info.hpp"

#include <boost/describe/enum.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace vq::hal::qspi {

// Registers of the AXI Quad SPI core, in the core's own address space.
enum class QspiRegisters : std::uint32_t {
    SPICR = 0x60,   // control
    SPISR = 0x64,   // status
    SPIDTR = 0x68,  // transmit FIFO
    SPIDRR = 0x6C,  // receive FIFO
    SPISSR = 0x70,  // slave select: 0 selects the flash, 1 deselects it
};
BOOST_DESCRIBE_ENUM(QspiRegisters, SPICR, SPISR, SPIDTR, SPIDRR, SPISSR)

// N25Q command opcodes.
enum class MicronCommands : std::uint8_t {
    ReadStatusRegister = 0x05,
    WriteEnable = 0x06,
    QuadInputFastProgram = 0x32,
    QuadOutputFastRead = 0x6B,
    ReadId = 0x9F,
    Enter4ByteAddressMode = 0xB7,
    WriteExtendedAddressRegister = 0xC5,
    BulkErase = 0xC7,
    SectorErase = 0xD8,
    Exit4ByteAddressMode = 0xE9,
};
BOOST_DESCRIBE_ENUM(MicronCommands, ReadStatusRegister, WriteEnable, QuadInputFastProgram, QuadOutputFastRead,
                    ReadId, Enter4ByteAddressMode, WriteExtendedAddressRegister, BulkErase, SectorErase,
                    Exit4ByteAddressMode)

// The most read_flash and write_flash move in one call.
inline constexpr std::uint64_t max_transfer_bytes = 128;

// Status polls allowed by wait_flash_ready, one every ready_poll_interval_us: about a second for a
// command, a minute for an erase.
inline constexpr int command_ready_polls = 1000;
inline constexpr int erase_ready_polls = 60000;
inline constexpr std::uint64_t ready_poll_interval_us = 1000;

// Whether erase_flash erases this flash sector by sector (the 1 and 2 Gbit parts) rather than with one
// bulk erase.
bool is_erased_sector_by_sector(const FlashInfo& info) noexcept;

class QSPI {
public:
    // Stores the reference only; no register access.
    explicit QSPI(registers::Accessor& registers);

    // One core register through the window; each access gives up after 10 s (QSPITimeoutError).
    std::uint32_t read_register(QspiRegisters reg) const;
    void write_register(QspiRegisters reg, std::uint64_t value) const;

    // One SPI transaction: sends `tx_length` bytes and keeps the last `rx_length` bytes clocked in
    // (none when `rx` is null or `rx_length` is 0). `rx_length` must not exceed `tx_length`. However it
    // ends, the flash is deselected afterwards, so the next transaction is a frame of its own.
    void transfer(std::uint8_t* rx, std::uint16_t rx_length, const std::uint8_t* tx, std::uint16_t tx_length) const;
    // The core's receive-empty and transmit-empty bits.
    std::uint32_t is_fifo_empty() const;

    std::uint8_t read_status_register() const;
    // Write in progress.
    bool is_flush_busy() const;
    // Polls the flash's status up to `count` + 1 times, 1 ms apart, until it is not busy; throws
    // QSPITimeoutError when it stays busy.
    void wait_flash_ready(int count) const;

    void enable_flash_write() const;
    void enable_flash_4_byte_mode() const;
    void disable_flash_4_byte_mode() const;
    // Write enable, then the command with its one-byte argument.
    void execute_command(MicronCommands command, std::uint8_t argument) const;

    // Identifies the flash; throws QSPIError for a flash the service does not know.
    FlashInfo read_flash_info() const;
    // Copies `length` (at most 128) bytes from flash `address` to `destination`; the flash is always
    // read 128 bytes at a time. Returns `length`.
    std::uint32_t read_flash(std::uint32_t address, std::byte* destination, std::uint64_t length) const;
    // Programs `length` (at most 128) bytes at flash `address`; the program's completion is left to the
    // next operation's status wait. Returns `length`.
    std::uint32_t write_flash(std::uint32_t address, const std::byte* source, std::uint64_t length) const;

    // Erases the 64 KiB sector holding `address` (in 4-byte address mode, left again afterwards).
    void sector_erase(std::uint32_t address) const;
    // Every sector in address order, with a progress line per sector for the console (console_lines.hpp).
    void sectors_erase_image(const FlashInfo& info) const;
    // The whole chip at once; the geometry is not looked at.
    void bulk_erase_image(const FlashInfo& info) const;
    // The whole flash: sector by sector from 128 MiB on, else with one bulk erase.
    void erase_flash(const FlashInfo& info) const;

private:
    void run_transfer(std::uint8_t* rx, std::uint16_t rx_length, const std::uint8_t* tx, std::uint16_t tx_length) const;
    // After a failed transaction: stops the bus, empties the FIFOs and deselects the flash.
    void abort_transfer() const noexcept;
    // Runs one transaction whose bytes are a command and its arguments, reading nothing back.
    void send(std::initializer_list<std::uint8_t> bytes) const;

    registers::Accessor& registers;
};

}  // namespace vq::hal::qspi
