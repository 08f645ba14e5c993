// libvelna-cuda's GPU memory: device memory on GPU 0 through the CUDA driver API's virtual memory
// management, allocated so that the card can pin it for GPUDirect RDMA.
#include "client/gpu_aligned_memory.hpp"

#include <cuda.h>

#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vq::internal {
namespace {

constexpr int oldest_supported_driver = 11000;
constexpr std::uint64_t granularity_step = 0x10000;  // mapped ranges start on 64 KiB boundaries

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Pinned device memory on `device` that the card may reach by RDMA, with no handle to export.
CUmemAllocationProp allocation_properties(CUdevice device) {
    CUmemAllocationProp properties{};  // no Windows handle data, compression type 0, usage 0
    properties.type = CU_MEM_ALLOCATION_TYPE_PINNED;
    properties.requestedHandleTypes = CU_MEM_HANDLE_TYPE_NONE;
    properties.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
    properties.location.id = device;
    properties.allocFlags.gpuDirectRDMACapable = 1;
    return properties;
}

// `size` rounded up to a multiple of `granularity` (a power of two); none when that overflows, which
// would otherwise map fewer bytes than were asked for.
std::optional<std::uint64_t> mapped_size_for(std::uint64_t size, std::uint64_t granularity) {
    if (size > std::numeric_limits<std::uint64_t>::max() - (granularity - 1)) return std::nullopt;
    return (size + granularity - 1) & ~(granularity - 1);
}

// The granularity to map with: the driver's, raised to a non-zero multiple of 64 KiB. None when the
// rounding would overflow.
std::optional<std::uint64_t> mapping_granularity(std::uint64_t recommended) {
    const std::optional<std::uint64_t> rounded = mapped_size_for(recommended, granularity_step);
    return rounded == 0 ? granularity_step : rounded;
}

constexpr const char* size_too_large = "GPU memory size too large: rounding it up to the allocation granularity overflows";

// What a construction has acquired so far, released newest first unless the construction completes.
class Undo {
public:
    // Room for every release up front, so that noting one never fails after its resource was acquired.
    Undo() { steps.reserve(4); }
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;
    ~Undo() {
        for (auto step = steps.rbegin(); step != steps.rend(); ++step) (*step)();
    }
    void then(std::function<void()> release) { steps.push_back(std::move(release)); }
    void keep_all() { steps.clear(); }

private:
    std::vector<std::function<void()>> steps;
};

}  // namespace

GpuAlignedMemory::GpuAlignedMemory(std::uint64_t size) {
    // Refused before CUDA is touched: no granularity maps 0 bytes, and no granularity rounds these up.
    if (size == 0) fail("GPU memory size must be greater than 0");
    if (!mapped_size_for(size, granularity_step)) fail(size_too_large);

    int driver_version = 0;
    if (cuDriverGetVersion(&driver_version) != CUDA_SUCCESS) fail("failed to get driver version");
    if (driver_version < oldest_supported_driver) fail("driver version too small");
    if (cuInit(0) != CUDA_SUCCESS) fail("failed to initialize CUDA");
    CUdevice gpu = 0;
    if (cuDeviceGet(&gpu, 0) != CUDA_SUCCESS) fail("Failed to get CUDA device");
    Undo undo;
    CUcontext context = nullptr;
    if (cuDevicePrimaryCtxRetain(&context, gpu) != CUDA_SUCCESS) fail("Failed to retain primary context");
    undo.then([gpu] { cuDevicePrimaryCtxRelease(gpu); });
    if (cuCtxSetCurrent(context) != CUDA_SUCCESS) fail("Failed to set current context");
    int supported = 0;
    if (cuDeviceGetAttribute(&supported, CU_DEVICE_ATTRIBUTE_GPU_DIRECT_RDMA_WITH_CUDA_VMM_SUPPORTED, gpu) != CUDA_SUCCESS ||
        supported == 0) {
        fail("GPU direct RDMA is not supported on this GPU");
    }
    supported = 0;
    if (cuDeviceGetAttribute(&supported, CU_DEVICE_ATTRIBUTE_CAN_USE_HOST_POINTER_FOR_REGISTERED_MEM, gpu) != CUDA_SUCCESS ||
        supported == 0) {
        fail("Peer mapping is not supported on this GPU");
    }

    const CUmemAllocationProp properties = allocation_properties(gpu);
    std::size_t recommended = 0;
    if (cuMemGetAllocationGranularity(&recommended, &properties, CU_MEM_ALLOC_GRANULARITY_RECOMMENDED) != CUDA_SUCCESS) {
        fail("Failed to get allocation granularity");
    }
    const std::optional<std::uint64_t> granularity = mapping_granularity(recommended);
    const std::optional<std::uint64_t> rounded = granularity ? mapped_size_for(size, *granularity) : std::nullopt;
    if (!rounded) fail(size_too_large);
    const std::uint64_t mapped = *rounded;

    CUdeviceptr address = 0;
    if (cuMemAddressReserve(&address, mapped, *granularity, 0, 0) != CUDA_SUCCESS) fail("Failed to reserve memory on GPU");
    undo.then([address, mapped] { cuMemAddressFree(address, mapped); });
    CUmemGenericAllocationHandle handle = 0;
    if (cuMemCreate(&handle, mapped, &properties, 0) != CUDA_SUCCESS) fail("Failed to create memory on GPU");
    undo.then([handle] { cuMemRelease(handle); });
    if (cuMemMap(address, mapped, 0, handle, 0) != CUDA_SUCCESS) fail("Failed to map memory on GPU");
    undo.then([address, mapped] { cuMemUnmap(address, mapped); });

    CUmemAccessDesc access{};
    access.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
    access.location.id = gpu;
    access.flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
    if (cuMemSetAccess(address, mapped, &access, 1) != CUDA_SUCCESS) fail("Failed to set access on GPU memory");

    undo.keep_all();
    device_address = address;
    allocation_handle = handle;
    requested_size = size;
    mapped_size = mapped;
    device = gpu;
}

// Releases the context of the device retained at construction: the thread running this may have
// another device's context current, or none.
GpuAlignedMemory::~GpuAlignedMemory() {
    if (mapped_size == 0) return;  // moved from: it holds nothing
    cuMemUnmap(device_address, mapped_size);
    cuMemRelease(allocation_handle);
    cuMemAddressFree(device_address, mapped_size);
    cuDevicePrimaryCtxRelease(device);
}

}  // namespace vq::internal
