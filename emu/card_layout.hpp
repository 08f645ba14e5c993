#pragma once
// Where things live in an emulated card's file. The file is sparse: the card's BAR image first, as
// the driver maps it, then the state a real card keeps across power cycles (its flashes and modules)
// and the bookkeeping that every process using the card must share (pinned memory).

#include <cstdint>

namespace vq::emu::layout {

// BAR image: register block, IIC windows, descriptor windows. Mapped by offset like a device node.
inline constexpr std::uint64_t bar_size = 0xE02000;
inline constexpr std::uint64_t register_block_offset = 0x400000;
inline constexpr std::uint64_t register_block_size = 0x804;
// The AXI IIC cores of the two QSFP cages.
inline constexpr std::uint64_t iic_window_offsets[2] = {0x900000, 0x980000};
inline constexpr std::uint64_t iic_window_size = 0x4090;

// Shared bookkeeping, after the BAR image.
inline constexpr std::uint64_t state_header_offset = 0x1000000;
inline constexpr std::uint64_t state_header_size = 0x1000;
inline constexpr std::uint64_t pin_table_offset = 0x1001000;
inline constexpr std::uint64_t pin_table_entries = 1 << 16;
inline constexpr std::uint64_t pin_table_entry_size = 64;
inline constexpr std::uint64_t pin_table_size = pin_table_entries * pin_table_entry_size;  // 4 MiB

// Persistent card state.
inline constexpr std::uint64_t bmc_flash_offset = 0x1800000;  // MAC addresses, PCB version, PLL image
inline constexpr std::uint64_t bmc_flash_size = 0x400000;
inline constexpr std::uint64_t qsfp_memory_offset = 0x1C00000;  // two modules' SFF-8636 memory
inline constexpr std::uint64_t qsfp_memory_size = 0x100000;
inline constexpr std::uint64_t qsfp_module_stride = 0x1000;  // cage n's module at offset + n * stride
inline constexpr std::uint64_t stream_state_offset = 0x1D00000;  // emulated stream machines, DOV controller
inline constexpr std::uint64_t stream_state_size = 0x300000;
inline constexpr std::uint64_t qspi_state_offset = 0x2000000;  // the QSPI flash's identification
inline constexpr std::uint64_t qspi_state_size = 0x1000;
inline constexpr std::uint64_t qspi_primary_offset = 0x10000000;  // up to a 256 MiB flash each
inline constexpr std::uint64_t qspi_failsafe_offset = 0x20000000;
inline constexpr std::uint64_t qspi_image_capacity = 0x10000000;

inline constexpr std::uint64_t file_size = qspi_failsafe_offset + qspi_image_capacity;

// Each pin holds a lock of the open file it was made through on one byte past the file's end, at this
// offset plus its window (locks take no room in the file).
inline constexpr std::uint64_t pin_lock_offset = file_size;

static_assert(register_block_offset + register_block_size <= bar_size);
static_assert(bar_size <= state_header_offset);
static_assert(pin_table_offset + pin_table_size <= bmc_flash_offset);
static_assert(2 * qsfp_module_stride <= qsfp_memory_size);
static_assert(stream_state_offset + stream_state_size <= qspi_state_offset);
static_assert(qspi_state_offset + qspi_state_size <= qspi_primary_offset);

}  // namespace vq::emu::layout
