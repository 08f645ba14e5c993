// libvelna's GPU memory: the library has no GPU support, so an object never holds anything.
#include "client/gpu_aligned_memory.hpp"

namespace vq::internal {

GpuAlignedMemory::GpuAlignedMemory(std::uint64_t) {}

GpuAlignedMemory::~GpuAlignedMemory() = default;

}  // namespace vq::internal
