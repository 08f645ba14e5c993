#include "service/hal/qspi.hpp"

#include "service/hal/register_map.hpp"
#include "service/hal/clock.hpp"
#include "service/hal/console_lines.hpp"
#include "service/hal/qspi_error.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vq::hal::qspi {
namespace {

using registers::periph::QspiRdReturn;
using registers::periph::QspiRdStatus;
using registers::periph::QspiWr;
using registers::periph::QspiWrSrobe;

// Window: the access word's high half carries the read bit and the core register's offset; the
// status word says when the access is done.
constexpr std::uint32_t access_read = 1u << 31;
constexpr std::uint32_t window_done = 1u << 31;
constexpr std::uint32_t window_read_pending = (1u << 29) | (1u << 30);
constexpr auto window_timeout = std::chrono::seconds(10);

// Core control and status bits.
constexpr std::uint32_t spicr_enable_master_reset_fifos = 0x66;  // system enable, master, both FIFO resets
constexpr std::uint32_t spicr_reset_fifos = 0x60;
constexpr std::uint32_t spicr_transaction_inhibit = 0x100;
constexpr std::uint32_t spisr_fifos_empty = 0x5;  // receive empty, transmit empty
constexpr std::uint32_t spisr_transmit_empty = 0x4;
constexpr std::uint32_t spissr_select_flash = 0;
constexpr std::uint32_t spissr_deselect = 1;

constexpr std::uint8_t status_write_in_progress = 0x01;

// Reads keep 128 data bytes behind the opcode, three address bytes and four dummy bytes.
constexpr std::size_t read_frame_bytes = 136;
constexpr std::size_t read_frame_skip = read_frame_bytes - max_transfer_bytes;
constexpr std::size_t program_header_bytes = 4;

// Identification.
constexpr std::uint8_t micron_manufacturer = 0x20;
constexpr std::uint8_t n25q_3v0 = 0xBA;
constexpr std::uint8_t n25q_1v8 = 0xBB;
constexpr std::uint32_t flash_page_size = 128;
constexpr std::uint32_t flash_sector_size = 65536;

struct Capacity {
    std::uint8_t code;
    std::uint32_t megabits;
};
constexpr std::array<Capacity, 5> capacities{{{0x18, 128}, {0x19, 256}, {0x20, 512}, {0x21, 1024}, {0x22, 2048}}};

// From this size on, a whole-chip erase is done sector by sector.
constexpr std::uint64_t sector_by_sector_from = 128ull << 20;

std::uint8_t byte_of(std::uint32_t value, unsigned index) { return static_cast<std::uint8_t>(value >> (8 * index)); }

std::uint8_t opcode(MicronCommands command) { return static_cast<std::uint8_t>(command); }

}  // namespace

QSPI::QSPI(registers::Accessor& registers) : registers(registers) {}

std::uint32_t QSPI::read_register(QspiRegisters reg) const {
    const auto start = clock().now();
    registers.write(QspiWr::offset, {0, access_read | static_cast<std::uint32_t>(reg)});
    registers.write(QspiWrSrobe::offset, {1});
    for (;;) {
        const std::uint32_t status = registers.read(QspiRdStatus::offset, 1).at(0);
        if ((status & window_done) != 0 || (status & window_read_pending) == 0) break;
        if (clock().now() - start > window_timeout) throw QSPITimeoutError("running QSPI_AXIRead");
    }
    return registers.read(QspiRdReturn::offset, 1).at(0);
}

void QSPI::write_register(QspiRegisters reg, std::uint64_t value) const {
    const auto start = clock().now();
    const std::uint64_t word = (std::uint64_t{static_cast<std::uint32_t>(reg)} << 32) + value;
    registers.write(QspiWr::offset, {static_cast<std::uint32_t>(word), static_cast<std::uint32_t>(word >> 32)});
    registers.write(QspiWrSrobe::offset, {1});
    for (bool first = true;; first = false) {
        if (!first && clock().now() - start > window_timeout) throw QSPITimeoutError("running QSPI_AXIWrite");
        if ((registers.read(QspiRdStatus::offset, 1).at(0) & window_done) != 0) return;
    }
}

void QSPI::transfer(std::uint8_t* rx, std::uint16_t rx_length, const std::uint8_t* tx, std::uint16_t tx_length) const {
    if (rx_length > tx_length) throw std::invalid_argument("QSPI transfer cannot receive more bytes than it sends");
    try {
        run_transfer(rx, rx_length, tx, tx_length);
    } catch (...) {
        abort_transfer();
        throw;
    }
}

void QSPI::run_transfer(std::uint8_t* rx, std::uint16_t rx_length, const std::uint8_t* tx,
                        std::uint16_t tx_length) const {
    write_register(QspiRegisters::SPICR, read_register(QspiRegisters::SPICR) | spicr_enable_master_reset_fifos);
    // The whole frame is queued before the transfer starts, so the flash sees it without a gap.
    for (std::uint16_t i = 0; i < tx_length; ++i) write_register(QspiRegisters::SPIDTR, tx[i]);
    write_register(QspiRegisters::SPISSR, spissr_select_flash);
    write_register(QspiRegisters::SPICR, read_register(QspiRegisters::SPICR) & ~spicr_transaction_inhibit);

    // The frame has been sent once the transmit FIFO has drained. The receive FIFO is empty too until
    // the first byte is through, so the first status read may come before the bus has started: only
    // the transmit bit says the frame is done. Each status read has its own window limit; the loop
    // gets the same limit so that a core that never drains cannot hold the card forever.
    const auto start = clock().now();
    while ((is_fifo_empty() & spisr_transmit_empty) == 0) {
        if (clock().now() - start > window_timeout) throw QSPITimeoutError("running QSPI transfer");
    }

    if (rx != nullptr && rx_length > 0) {
        for (std::uint16_t i = 0; i < tx_length - rx_length; ++i) read_register(QspiRegisters::SPIDRR);
        for (std::uint16_t i = 0; i < rx_length; ++i) {
            rx[i] = static_cast<std::uint8_t>(read_register(QspiRegisters::SPIDRR));
        }
    }
    write_register(QspiRegisters::SPICR, read_register(QspiRegisters::SPICR) | spicr_transaction_inhibit);
    write_register(QspiRegisters::SPISSR, spissr_deselect);
}

void QSPI::abort_transfer() const noexcept {
    // Left selected, the flash would take the next frame as more bytes of this one. As Linux's AXI
    // Quad SPI driver reinitialises its core after a timeout: stop the bus, empty both FIFOs (so that
    // nothing is still queued when the flash is deselected), then deselect. One try: when the window
    // itself has failed, the first error is the one worth reporting.
    try {
        write_register(QspiRegisters::SPICR,
                       read_register(QspiRegisters::SPICR) | spicr_transaction_inhibit | spicr_reset_fifos);
        write_register(QspiRegisters::SPISSR, spissr_deselect);
    } catch (...) {
    }
}

void QSPI::send(std::initializer_list<std::uint8_t> bytes) const {
    transfer(nullptr, 0, bytes.begin(), static_cast<std::uint16_t>(bytes.size()));
}

std::uint32_t QSPI::is_fifo_empty() const { return read_register(QspiRegisters::SPISR) & spisr_fifos_empty; }

std::uint8_t QSPI::read_status_register() const {
    const std::array<std::uint8_t, 2> frame{opcode(MicronCommands::ReadStatusRegister), 0};
    std::uint8_t status = 0;
    transfer(&status, 1, frame.data(), frame.size());
    return status;
}

bool QSPI::is_flush_busy() const { return (read_status_register() & status_write_in_progress) != 0; }

void QSPI::wait_flash_ready(int count) const {
    for (int attempt = 0;; ++attempt) {
        if (!is_flush_busy()) return;
        if (attempt >= count) throw QSPITimeoutError("running wait_flash_ready");
        micro_sleep(ready_poll_interval_us);
    }
}

void QSPI::enable_flash_write() const { send({opcode(MicronCommands::WriteEnable)}); }

void QSPI::enable_flash_4_byte_mode() const {
    enable_flash_write();
    send({opcode(MicronCommands::Enter4ByteAddressMode)});
}

void QSPI::disable_flash_4_byte_mode() const {
    enable_flash_write();
    send({opcode(MicronCommands::Exit4ByteAddressMode)});
}

void QSPI::execute_command(MicronCommands command, std::uint8_t argument) const {
    enable_flash_write();
    send({opcode(command), argument});
}

FlashInfo QSPI::read_flash_info() const {
    wait_flash_ready(command_ready_polls);
    const std::array<std::uint8_t, 4> frame{opcode(MicronCommands::ReadId), 0, 0, 0};
    std::array<std::uint8_t, 3> id{};
    transfer(id.data(), id.size(), frame.data(), frame.size());
    const auto [manufacturer, memory_type, capacity_code] = id;

    if (manufacturer != micron_manufacturer) throw QSPIError("Invalid flash manufacturer ID");
    SPDLOG_TRACE("Flash Manufacturer Id: {} (0x{:X})", "Micron NOR", manufacturer);

    if (memory_type != n25q_3v0 && memory_type != n25q_1v8) throw QSPIError("Invalid Micron flash memory type");
    SPDLOG_TRACE("Flash Memory Type: {} (0x{:X} - {})", memory_type == n25q_3v0 ? "N25Q 3V0" : "N25Q 1V8",
                 memory_type, memory_type == n25q_3v0 ? 1 : 2);

    const auto capacity = std::ranges::find(capacities, capacity_code, &Capacity::code);
    if (capacity == capacities.end()) throw QSPIError("Invalid flash size/capacity read via QSPI");
    SPDLOG_TRACE("Flash Memory Capacity:  {} Mbit (0x{:X})", capacity->megabits, capacity_code);

    const std::uint32_t size = capacity->megabits / 8 * (1u << 20);
    return FlashInfo{
        .page_size = flash_page_size,
        .sector_size = flash_sector_size,
        .sector_count = size / flash_sector_size,
        .size = size,
        .start_address = 0,
    };
}

std::uint32_t QSPI::read_flash(std::uint32_t address, std::byte* destination, std::uint64_t length) const {
    if (length > max_transfer_bytes) throw QSPIError("Invalid size to write");
    wait_flash_ready(command_ready_polls);
    enable_flash_write();
    send({opcode(MicronCommands::WriteExtendedAddressRegister), byte_of(address, 3)});

    std::array<std::uint8_t, read_frame_bytes> frame{};
    frame[0] = opcode(MicronCommands::QuadOutputFastRead);
    frame[1] = byte_of(address, 2);
    frame[2] = byte_of(address, 1);
    frame[3] = byte_of(address, 0);
    wait_flash_ready(command_ready_polls);
    std::array<std::uint8_t, max_transfer_bytes> data{};
    transfer(data.data(), data.size(), frame.data(), frame.size());
    static_assert(read_frame_skip == 8);
    if (length != 0) std::memcpy(destination, data.data(), length);
    return static_cast<std::uint32_t>(length);
}

std::uint32_t QSPI::write_flash(std::uint32_t address, const std::byte* source, std::uint64_t length) const {
    if (length > max_transfer_bytes) throw QSPIError("Invalid size to write");
    // The previous page program may still run. Polled without a pause, but with the same number of
    // reads wait_flash_ready allows, so that a flash stuck busy ends in an error instead of a hang.
    for (int attempt = 0; is_flush_busy(); ++attempt) {
        if (attempt >= command_ready_polls) throw QSPITimeoutError("running write_flash");
    }
    enable_flash_write();
    enable_flash_write();
    send({opcode(MicronCommands::WriteExtendedAddressRegister), byte_of(address, 3)});
    enable_flash_write();

    std::array<std::uint8_t, program_header_bytes + max_transfer_bytes> frame{};
    frame[0] = opcode(MicronCommands::QuadInputFastProgram);
    frame[1] = byte_of(address, 2);
    frame[2] = byte_of(address, 1);
    frame[3] = byte_of(address, 0);
    if (length != 0) std::memcpy(frame.data() + program_header_bytes, source, length);
    wait_flash_ready(command_ready_polls);
    transfer(nullptr, 0, frame.data(), static_cast<std::uint16_t>(program_header_bytes + length));
    return static_cast<std::uint32_t>(length);
}

void QSPI::sector_erase(std::uint32_t address) const {
    wait_flash_ready(command_ready_polls);
    enable_flash_write();
    wait_flash_ready(command_ready_polls);
    enable_flash_4_byte_mode();
    wait_flash_ready(command_ready_polls);
    send({opcode(MicronCommands::SectorErase), byte_of(address, 3), byte_of(address, 2), byte_of(address, 1),
          byte_of(address, 0)});
    wait_flash_ready(erase_ready_polls);
    disable_flash_4_byte_mode();
    wait_flash_ready(command_ready_polls);
}

void QSPI::sectors_erase_image(const FlashInfo& info) const {
    std::uint32_t address = 0;
    for (std::uint32_t sector = 1; sector <= info.sector_count; ++sector, address += info.sector_size) {
        write_console_line(fmt::format("Erasing sector {} @ 0x{:x}", sector, address));
        sector_erase(address);
    }
}

void QSPI::bulk_erase_image(const FlashInfo&) const {
    wait_flash_ready(command_ready_polls);
    enable_flash_write();
    send({opcode(MicronCommands::BulkErase)});
    wait_flash_ready(erase_ready_polls);
}

bool is_erased_sector_by_sector(const FlashInfo& info) noexcept { return info.size >= sector_by_sector_from; }

void QSPI::erase_flash(const FlashInfo& info) const {
    if (is_erased_sector_by_sector(info)) {
        sectors_erase_image(info);
    } else {
        bulk_erase_image(info);
    }
}

}  // namespace vq::hal::qspi
