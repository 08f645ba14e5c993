#pragma once
// One physically contiguous chunk of a pinned buffer. The driver writes arrays of this record in reply
// to a pin request, the client libraries send the same record in stream registrations, and the
// descriptor tables are built from it, so its 16-byte layout is fixed.
//
// The record lives in the global namespace, as the client libraries know it; the service names it
// `vq::PhysicalEntry` as well. The client libraries install this header, so it needs nothing beyond the
// standard library; the service's reflection of it is in physical_entry_description.hpp.

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct PhysicalEntry {
    std::uint64_t physical_address = 0;
    std::uint64_t length = 0;

    friend bool operator==(const PhysicalEntry&, const PhysicalEntry&) = default;
};

// The driver writes these records byte for byte.
static_assert(sizeof(PhysicalEntry) == 16);
static_assert(std::is_standard_layout_v<PhysicalEntry> && std::is_trivially_copyable_v<PhysicalEntry>);
static_assert(offsetof(PhysicalEntry, physical_address) == 0);
static_assert(offsetof(PhysicalEntry, length) == 8);

namespace vq {
using ::PhysicalEntry;
}  // namespace vq
