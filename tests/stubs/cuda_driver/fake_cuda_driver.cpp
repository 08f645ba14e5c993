/*
 * Models the driver's memory and context bookkeeping in process. Each exported cu* call locks one
 * shared state, logs itself with its arguments, answers the scripted failure if it is due, and
 * only then checks its input and changes the state. The memory calls build on each other: a
 * mapping needs a reservation that starts at its address and a live handle, and setting access
 * needs a mapping. The namespace functions are the test's side, scripting and reading that same
 * state under the same mutex, except that the current context is kept per thread, outside the
 * lock.
 */
#include "tests/stubs/cuda_driver/fake_cuda_driver.hpp"

#include <cuda.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

namespace vq::testing::fake_cuda {
namespace {

// Valid devices are 0 to 15. A script's device outside that range is still handed out by
// cuDeviceGet, but the calls that take a device refuse it.
constexpr int device_count = 16;

// A primary context is known by its device; the pointer only has to be distinct and non-null.
std::byte primary_contexts[device_count];

// Does no range check, so callers must pass a device from 0 to 15.
CUcontext primary_context(int device) { return reinterpret_cast<CUcontext>(&primary_contexts[device]); }

// Compares addresses and never dereferences the context, so a foreign pointer may be passed; null
// and unknown pointers both give -1.
int device_of(CUcontext context) {
    for (int device = 0; device < device_count; ++device) {
        if (context == primary_context(device)) return device;
    }
    return -1;
}

// The mutex guards every other field. State builds up over the whole process until reset clears
// it.
struct Driver {
    std::mutex mutex;
    Script script;
    std::vector<std::string> calls;
    std::vector<std::string> misuses;
    // Calls of each function since the last reset, failed ones included; failing_occurrence is
    // measured against this.
    std::map<std::string, int> call_counts;
    // An entry that has dropped to 0 stays in the map and means the same as a missing one.
    std::map<int, int> retains;
    // Start address to size in bytes, as in mappings below.
    std::map<CUdeviceptr, std::size_t> reservations;
    std::set<CUmemGenericAllocationHandle> handles;
    std::map<CUdeviceptr, std::size_t> mappings;
    // Only moves up between resets, so a freed address is not handed out again and a stale one
    // shows up as a misuse.
    CUdeviceptr next_address = first_address;
    CUmemGenericAllocationHandle next_handle = 1;
};

// The local static is built on first use, so a call made during another file's static
// initialization still finds it constructed.
Driver& driver() {
    static Driver instance;
    return instance;
}

// Starts as null on each thread and needs no lock, since no other thread can reach it.
thread_local CUcontext current_context = nullptr;

std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string location(const CUmemLocation& where) {
    return std::to_string(static_cast<int>(where.type)) + ":" + std::to_string(where.id);
}

std::string describe(const CUmemAllocationProp* properties) {
    if (properties == nullptr) return "null";
    const auto& flags = properties->allocFlags;
    // Folds the reserved bytes into one word for the log: any non-zero byte makes it "set".
    const bool reserved_zero = std::all_of(std::begin(flags.reserved), std::end(flags.reserved), [](unsigned char b) { return b == 0; });
    return "{type " + std::to_string(static_cast<int>(properties->type)) + ", handles " + std::to_string(static_cast<int>(properties->requestedHandleTypes)) +
           ", location " + location(properties->location) + ", win32 " +
           (properties->win32HandleMetaData == nullptr ? "null" : "set") + ", compression " +
           std::to_string(flags.compressionType) + ", rdma " + std::to_string(flags.gpuDirectRDMACapable) + ", usage " +
           std::to_string(flags.usage) + ", reserved " + (reserved_zero ? "0" : "set") + "}";
}

std::string describe(const CUmemAccessDesc* descriptors, std::size_t count) {
    if (descriptors == nullptr) return "null";
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ", ";
        text += "{location " + location(descriptors[i].location) + ", flags " + std::to_string(static_cast<int>(descriptors[i].flags)) + "}";
    }
    return text + "]";
}

// Null has to be told apart first, because device_of answers -1 for it as well as for an unknown
// pointer.
std::string describe(CUcontext context) {
    if (context == nullptr) return "null";
    const int device = device_of(context);
    return device < 0 ? "unknown" : "primary " + std::to_string(device);
}

// Logs the call; true when the script has it fail.
bool scripted_failure(Driver& state, const std::string& function, const std::string& arguments) {
    // Logged before the failure is decided, so a call that is made to fail appears in the log too.
    state.calls.push_back(function + "(" + arguments + ")");
    const int occurrence = ++state.call_counts[function];
    // Equality makes the failure happen once: with failing_occurrence 2, the first call goes
    // through, the second fails and the third goes through again.
    return function == state.script.failing_call && occurrence == state.script.failing_occurrence;
}

// The lock for a call and its log line; answers the scripted failure.
#define FAKE_CALL(function, arguments)                                   \
    Driver& state = driver();                                            \
    std::lock_guard lock(state.mutex);                                   \
    if (scripted_failure(state, function, arguments)) return CUDA_ERROR_UNKNOWN

bool valid_device(CUdevice device) { return device >= 0 && device < device_count; }

// Takes back the range that starts at `address`; false when none of exactly `size` bytes starts there.
bool give_back(std::map<CUdeviceptr, std::size_t>& ranges, CUdeviceptr address, std::size_t size) {
    // Ranges are given back whole: of 4194304 bytes reserved, a return of 2097152 is refused and
    // the entry stays as it was.
    const auto found = ranges.find(address);
    if (found == ranges.end() || found->second != size) return false;
    ranges.erase(found);
    return true;
}

}  // namespace

void reset(const Script& script) {
    Driver& state = driver();
    std::lock_guard lock(state.mutex);
    state.script = script;
    state.calls.clear();
    state.misuses.clear();
    state.call_counts.clear();
    state.retains.clear();
    state.reservations.clear();
    state.handles.clear();
    state.mappings.clear();
    // Restarting addresses and handles makes the logged values repeatable from one test to the
    // next.
    state.next_address = first_address;
    state.next_handle = 1;
}

void fail_next(const std::string& function) {
    Driver& state = driver();
    std::lock_guard lock(state.mutex);
    state.script.failing_call = function;
    // After two calls of the function this gives 3, the next one. It replaces whatever failure the
    // script held, so one is pending at a time.
    state.script.failing_occurrence = state.call_counts[function] + 1;
}

std::vector<std::string> calls() {
    // The lock is held until the returned copy has been made, so another thread's call cannot
    // change the log meanwhile.
    std::lock_guard lock(driver().mutex);
    return driver().calls;
}

std::vector<std::string> misuses() {
    std::lock_guard lock(driver().mutex);
    return driver().misuses;
}

int retain_count(int device) {
    std::lock_guard lock(driver().mutex);
    const auto found = driver().retains.find(device);
    return found == driver().retains.end() ? 0 : found->second;
}

std::size_t live_allocations() {
    std::lock_guard lock(driver().mutex);
    // One mapped block counts three times: its reservation, its handle and its mapping.
    return driver().reservations.size() + driver().handles.size() + driver().mappings.size();
}

// Neither logged nor counted, so test setup leaves no trace in calls().
void make_current(int device) { current_context = device < 0 ? nullptr : primary_context(device); }

}  // namespace vq::testing::fake_cuda

using namespace vq::testing::fake_cuda;

extern "C" {

CUresult CUDAAPI cuDriverGetVersion(int* version) {
    FAKE_CALL("cuDriverGetVersion", "");
    *version = state.script.driver_version;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuInit(unsigned int flags) {
    FAKE_CALL("cuInit", std::to_string(flags));
    return flags == 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult CUDAAPI cuDeviceGet(CUdevice* device, int ordinal) {
    FAKE_CALL("cuDeviceGet", std::to_string(ordinal));
    // One device is visible, at ordinal 0. With the script's device set to 5, the caller gets 5
    // and later calls log 5.
    if (ordinal != 0) return CUDA_ERROR_INVALID_DEVICE;
    *device = state.script.device;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
    FAKE_CALL("cuDevicePrimaryCtxRetain", std::to_string(device));
    if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
    ++state.retains[device];
    *context = primary_context(device);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDevicePrimaryCtxRelease_v2(CUdevice device) {
    FAKE_CALL("cuDevicePrimaryCtxRelease_v2", std::to_string(device));
    if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
    // Refusing here keeps the count from going below zero.
    if (state.retains[device] == 0) {
        state.misuses.push_back("primary context of device " + std::to_string(device) + " released more often than retained");
        return CUDA_ERROR_INVALID_CONTEXT;
    }
    --state.retains[device];
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuCtxSetCurrent(CUcontext context) {
    FAKE_CALL("cuCtxSetCurrent", describe(context));
    // Null is accepted and detaches the thread. The retain count is not consulted.
    if (context != nullptr && device_of(context) < 0) return CUDA_ERROR_INVALID_CONTEXT;
    current_context = context;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuCtxGetDevice(CUdevice* device) {
    FAKE_CALL("cuCtxGetDevice", "");
    if (current_context == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
    *device = device_of(current_context);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceGetAttribute(int* value, CUdevice_attribute attribute, CUdevice device) {
    FAKE_CALL("cuDeviceGetAttribute", std::to_string(static_cast<int>(attribute)) + ", " + std::to_string(device));
    if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
    const auto found = state.script.attributes.find(attribute);
    *value = found == state.script.attributes.end() ? 0 : found->second;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemGetAllocationGranularity(size_t* granularity, const CUmemAllocationProp* properties,
                                               CUmemAllocationGranularity_flags option) {
    // The properties and option are only logged; the answer comes from the script alone.
    FAKE_CALL("cuMemGetAllocationGranularity", describe(properties) + ", " + std::to_string(static_cast<int>(option)));
    *granularity = state.script.granularity;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemAddressReserve(CUdeviceptr* address, size_t size, size_t alignment, CUdeviceptr fixed,
                                     unsigned long long flags) {
    FAKE_CALL("cuMemAddressReserve",
              std::to_string(size) + ", " + std::to_string(alignment) + ", " + hex(fixed) + ", " + std::to_string(flags));
    if (size == 0) return CUDA_ERROR_INVALID_VALUE;
    // Alignment 0 means no constraint; as 1 it also keeps the division below defined.
    const std::size_t align = alignment == 0 ? 1 : alignment;
    // Rounds up to the alignment. After 3000 bytes reserved at 0x10000000000, the next free
    // address is 0x10000000bb8, and an alignment of 4096 moves the start to 0x10000001000.
    const CUdeviceptr start = (state.next_address + align - 1) / align * align;
    state.reservations[start] = size;
    state.next_address = start + size;
    *address = start;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemAddressFree(CUdeviceptr address, size_t size) {
    FAKE_CALL("cuMemAddressFree", hex(address) + ", " + std::to_string(size));
    // Noted before the range is given back, and not refused: with the right size the free still
    // succeeds and the mapping stays listed.
    if (state.mappings.contains(address)) state.misuses.push_back("freed " + hex(address) + " while mapped");
    if (!give_back(state.reservations, address, size)) {
        state.misuses.push_back("freed " + hex(address) + " of " + std::to_string(size) + " bytes, never reserved");
        return CUDA_ERROR_INVALID_VALUE;
    }
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemCreate(CUmemGenericAllocationHandle* handle, size_t size, const CUmemAllocationProp* properties,
                             unsigned long long flags) {
    FAKE_CALL("cuMemCreate", std::to_string(size) + ", " + describe(properties) + ", " + std::to_string(flags));
    // The test for zero granularity comes first so that the remainder never divides by zero. With
    // 2097152, a size of 4194304 passes and 3000000 is refused.
    if (size == 0 || (state.script.granularity != 0 && size % state.script.granularity != 0)) return CUDA_ERROR_INVALID_VALUE;
    *handle = state.next_handle++;
    state.handles.insert(*handle);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemRelease(CUmemGenericAllocationHandle handle) {
    FAKE_CALL("cuMemRelease", std::to_string(handle));
    // Zero erased covers both a handle never issued and one already released. Mappings are not
    // consulted, so a handle may be released while still mapped.
    if (state.handles.erase(handle) == 0) {
        state.misuses.push_back("released handle " + std::to_string(handle) + ", never created");
        return CUDA_ERROR_INVALID_VALUE;
    }
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemMap(CUdeviceptr address, size_t size, size_t offset, CUmemGenericAllocationHandle handle,
                          unsigned long long flags) {
    FAKE_CALL("cuMemMap", hex(address) + ", " + std::to_string(size) + ", " + std::to_string(offset) + ", " +
                              std::to_string(handle) + ", " + std::to_string(flags));
    const auto reserved = state.reservations.find(address);
    // The address must be the very start of a reservation, and the size may be smaller than it.
    // The offset is only logged.
    if (reserved == state.reservations.end() || reserved->second < size || !state.handles.contains(handle)) {
        state.misuses.push_back("mapped " + hex(address) + " outside a reservation or with an unknown handle");
        return CUDA_ERROR_INVALID_VALUE;
    }
    state.mappings[address] = size;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemUnmap(CUdeviceptr address, size_t size) {
    FAKE_CALL("cuMemUnmap", hex(address) + ", " + std::to_string(size));
    // Takes the exact address and size that were mapped. The reservation and the handle remain and
    // need their own cuMemAddressFree and cuMemRelease.
    if (!give_back(state.mappings, address, size)) {
        state.misuses.push_back("unmapped " + hex(address) + " of " + std::to_string(size) + " bytes, never mapped");
        return CUDA_ERROR_INVALID_VALUE;
    }
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemSetAccess(CUdeviceptr address, size_t size, const CUmemAccessDesc* descriptors, size_t count) {
    FAKE_CALL("cuMemSetAccess", hex(address) + ", " + std::to_string(size) + ", " + describe(descriptors, count));
    // Only the start address is checked. The access itself is not stored, so a test reads it from
    // the log.
    if (!state.mappings.contains(address)) {
        state.misuses.push_back("access set on " + hex(address) + ", not mapped");
        return CUDA_ERROR_INVALID_VALUE;
    }
    return CUDA_SUCCESS;
}

}  // extern "C"
