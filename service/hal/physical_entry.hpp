#pragma once
// One physically contiguous piece of a pinned buffer, as the driver's pin request returns it and as
// the client libraries send it with a stream registration.

#include <cstddef>
#include <cstdint>

namespace vq {

struct PhysicalEntry {
    std::uint64_t physical_address;
    std::uint64_t length;
};
static_assert(sizeof(PhysicalEntry) == 16);
static_assert(offsetof(PhysicalEntry, physical_address) == 0);
static_assert(offsetof(PhysicalEntry, length) == 8);

}  // namespace vq
