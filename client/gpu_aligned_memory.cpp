// What both variants of the GPU memory share.
#include "client/gpu_aligned_memory.hpp"

#include <utility>

namespace vq::internal {

// Defined out of line, which gives the class's vtable one home in each library.
BaseGpuAlignedMemory::~BaseGpuAlignedMemory() = default;

// The zeroed mapped_size matters most: the CUDA destructor returns early on it, so the source
// releases nothing.
GpuAlignedMemory::GpuAlignedMemory(GpuAlignedMemory&& other) noexcept
    : device_address(std::exchange(other.device_address, 0)),
      allocation_handle(std::exchange(other.allocation_handle, 0)),
      requested_size(std::exchange(other.requested_size, 0)),
      mapped_size(std::exchange(other.mapped_size, 0)),
      device(std::exchange(other.device, 0)) {}

// Gives 0 once the object has been moved from.
std::uint64_t GpuAlignedMemory::get() const { return device_address; }

}  // namespace vq::internal
