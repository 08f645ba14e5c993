#pragma once
// Where a stream's buffer lies. The values are the client libraries' own; only the names travel to the
// service, whose DMA type numbers them differently.

#include <cstdint>

namespace vq {

enum class StreamType : std::uint32_t {
    GPU = 0,
    CPU = 1,
};

}  // namespace vq
