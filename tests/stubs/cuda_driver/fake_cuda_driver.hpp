#pragma once
// A CUDA driver of our own for machines without a GPU: libcuda.so.1 with the driver API calls that
// libvelna-cuda makes. It answers as its script says, logs every call with the values it received
// (allocation properties and access descriptors spelled out field by field), keeps the primary
// contexts' retain counts and the thread's current context as the driver does, and notes calls that a
// real driver would refuse (a range freed while mapped, a context released more often than retained).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vq::testing::fake_cuda {

struct Script {
    int driver_version = 13000;
    int device = 0;                                   // what device ordinal 0 is
    std::map<int, int> attributes{{110, 1}, {91, 1}};  // device attribute values; others are 0
    std::uint64_t granularity = 2097152;               // the recommended allocation granularity
    std::string failing_call;                          // this call answers an error ("" for none)
    int failing_occurrence = 1;                        // on its n-th call
};

// Starts over: a fresh script, an empty log, no contexts retained, nothing allocated. The calling
// thread's current context is left as it is.
void reset(const Script& script = {});

// The next call of that function answers an error; what the driver holds stays as it is.
void fail_next(const std::string& function);

// Every call so far, in order, as "cuMemMap(0x10000000000, 2097152, 0, 1, 0)". Allocation properties
// are written "{type 1, handles 0, location 1:5, win32 null, compression 0, rdma 1, usage 0, reserved 0}"
// and access descriptors "[{location 1:5, flags 3}]"; contexts as "primary 5".
std::vector<std::string> calls();
// Calls a real driver would have refused, described.
std::vector<std::string> misuses();

int retain_count(int device);
// Reservations, allocation handles and mappings not yet given back.
std::size_t live_allocations();

// Makes the device's primary context current on the calling thread (-1: none), as the application
// would with the CUDA runtime.
void make_current(int device);

// The address the first reservation after a reset starts at.
constexpr std::uint64_t first_address = 0x10000000000;

}  // namespace vq::testing::fake_cuda
