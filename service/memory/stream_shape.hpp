#pragma once
// The geometry of one ring, as the device memory manager receives it to wire a stream.

#include "service/memory/stream_direction_description.hpp"

#include <cstdint>

namespace vq {

// The geometry of one ring, in bytes, as wiring needs it.
struct StreamShape {
    StreamDirection direction{};
    std::uint64_t packet_size = 0;
    std::uint64_t allocation_size = 0;  // per packet; a power of two, 64 to 4096, once registered
    std::uint64_t buffer_size = 0;      // a whole number of allocations

    friend bool operator==(const StreamShape&, const StreamShape&) = default;
};

}  // namespace vq
