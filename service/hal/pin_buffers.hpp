#pragma once
// Pinning buffers for DMA through the driver's PIN_BUFFERS request. There is no unpin request: a
// pinned buffer stays pinned as long as the driver keeps it, so its owner must outlive every
// descriptor that names it.

#include "service/hal/physical_entry.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vq {

// ioctl type 0x51, number 12, read-write, 16-byte argument.
inline constexpr std::uint64_t PIN_BUFFERS = 0xC010510C;

// Memory kinds the driver knows.
inline constexpr std::uint32_t pin_kind_host = 1;
inline constexpr std::uint32_t pin_kind_gpu = 2;

struct PinBufferRecord {
    std::uint64_t address;   // user virtual address of the buffer
    std::uint64_t size;      // bytes
    std::uint32_t kind;      // pin_kind_host or pin_kind_gpu
    std::uint32_t reserved;  // zero
    std::uint64_t capacity;  // PhysicalEntry slots at `entries`
    std::uint64_t entries;   // user address of the PhysicalEntry array
    std::uint64_t filled;    // 0 from the caller; entries the driver wrote
};
static_assert(sizeof(PinBufferRecord) == 48);
static_assert(offsetof(PinBufferRecord, kind) == 16);
static_assert(offsetof(PinBufferRecord, capacity) == 24);
static_assert(offsetof(PinBufferRecord, entries) == 32);
static_assert(offsetof(PinBufferRecord, filled) == 40);

struct PinBuffersArgs {
    std::uint32_t count;     // number of records
    std::uint32_t reserved;  // not set
    std::uint64_t records;   // user address of the first PinBufferRecord
};
static_assert(sizeof(PinBuffersArgs) == 16);
static_assert(offsetof(PinBuffersArgs, records) == 8);

struct PinRequest {
    void* address;
    std::uint64_t size;
    std::uint32_t kind;
};

namespace hal {

// Pins every buffer with one request on the card's device node; result i holds the pieces of
// request i. Throws std::runtime_error("PIN_BUFFERS ioctl failed") when the request fails or when the
// driver's reply cannot be trusted (more entries than offered, or none for a buffer).
std::vector<std::vector<PhysicalEntry>> pin_buffers(int fd, const std::vector<PinRequest>& requests);

}  // namespace hal
}  // namespace vq
