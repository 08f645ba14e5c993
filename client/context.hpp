#pragma once
// One card's device node, held open: pins buffers for DMA, maps windows of the card's BAR and owns the
// GPU buffers allocated through it.

#include "client/export.hpp"
#include "client/gpu_aligned_memory.hpp"
#include "client/stream_type.hpp"
#include "service/hal/physical_entry.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <vector>

namespace vq::stream {

// One buffer to pin.
struct PinRequest {
    std::uint64_t address = 0;  // start in this process's address space
    std::uint64_t size = 0;     // bytes
    StreamType type = StreamType::CPU;
};

// Any value but READ_WRITE maps read-only.
enum class MemoryAccess : std::uint32_t {
    READ_ONLY = 0,
    READ_WRITE = 1,
};

class VELNA_EXPORT Context {
public:
    virtual ~Context();
    virtual bool is_valid() const = 0;
    virtual internal::BaseGpuAlignedMemory& gpu_memory_allocate(std::uint64_t size) = 0;
    // One list of physically contiguous pieces per request, in order; all requests go in one call.
    virtual std::vector<std::vector<PhysicalEntry>> pin_buffers(const std::vector<PinRequest>& requests) = 0;
    // A new shared mapping of [offset, offset + length) of the card's BAR. It belongs to the caller.
    virtual void* mmap_bar(std::uint64_t offset, std::uint64_t length, MemoryAccess access) = 0;
};

class VELNA_EXPORT DriverFileContext : public Context {
public:
    // Opens /dev/velna followed by the index. With VELNA_EMULATION_DIR set, opens the emulated card
    // "velna<index>" in that folder instead.
    explicit DriverFileContext(std::uint64_t device_index);
    // Opens that node. A node that does not open throws std::system_error, whose message names the node
    // and the system's reason ("Cannot open /dev/velna0: Permission denied"); a context that exists is
    // valid.
    explicit DriverFileContext(const std::filesystem::path& path);
    DriverFileContext(const DriverFileContext&) = delete;
    DriverFileContext& operator=(const DriverFileContext&) = delete;
    // Closes the node first, then releases the GPU buffers in the order they were allocated.
    ~DriverFileContext() override;

    bool is_valid() const override;
    // The buffer lives as long as the context.
    internal::BaseGpuAlignedMemory& gpu_memory_allocate(std::uint64_t size) override;
    std::vector<std::vector<PhysicalEntry>> pin_buffers(const std::vector<PinRequest>& requests) override;
    void* mmap_bar(std::uint64_t offset, std::uint64_t length, MemoryAccess access) override;

private:
    int fd = -1;
    std::deque<internal::GpuAlignedMemory> gpu_buffers;  // elements never move while the context lives
};

}  // namespace vq::stream
