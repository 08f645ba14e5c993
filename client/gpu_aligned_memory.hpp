#pragma once
// GPU memory that the card can reach by GPUDirect RDMA. libvelna-cuda allocates it through the CUDA
// driver API; libvelna has no GPU support and hands out objects that hold nothing (device address 0).
// Both libraries build this one class from their own source, so it has the same layout in both.

#include "client/export.hpp"

#include <cstdint>

namespace vq::internal {

class VELNA_EXPORT BaseGpuAlignedMemory {
public:
    virtual ~BaseGpuAlignedMemory();
    // The device address of the memory.
    virtual std::uint64_t get() const = 0;
};

// Move-only: a move leaves the source holding nothing, so only one object releases an allocation.
class VELNA_EXPORT GpuAlignedMemory final : public BaseGpuAlignedMemory {
public:
    explicit GpuAlignedMemory(std::uint64_t size);
    GpuAlignedMemory(GpuAlignedMemory&& other) noexcept;
    GpuAlignedMemory(const GpuAlignedMemory&) = delete;
    GpuAlignedMemory& operator=(const GpuAlignedMemory&) = delete;
    GpuAlignedMemory& operator=(GpuAlignedMemory&&) = delete;
    ~GpuAlignedMemory() override;

    std::uint64_t get() const override;

private:
    std::uint64_t device_address = 0;     // start of the mapped range; 0 when nothing is held
    std::uint64_t allocation_handle = 0;  // the physical allocation; 0 when none
    std::uint64_t requested_size = 0;
    std::uint64_t mapped_size = 0;        // the requested size rounded up to the allocation granularity
    std::int32_t device = 0;              // the GPU whose primary context this object retained
};

}  // namespace vq::internal
