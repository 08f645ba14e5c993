#pragma once
// How one stream is described to the service when it is registered: the pinned buffer's pieces, the
// ring's sizes and the signature the DOV controller expects.

#include "client/stream_type.hpp"
#include "service/hal/physical_entry.hpp"
#include "service/memory/stream_direction.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vq::signature {

enum class ValueType : std::uint32_t {
    BOOL = 0,
    INT = 1,
    REAL = 2,
};

// One variable of a stream's signature: its kind and how many values of it a packet carries.
struct SignatureEntry {
    ValueType type = ValueType::BOOL;
    std::uint64_t size = 0;
};

}  // namespace vq::signature

namespace vq::stream {

struct DmaRegistration {
    std::uint32_t packet_size = 0;
    std::uint32_t allocation_size = 0;
    std::uint64_t buffer_size = 0;
    std::vector<PhysicalEntry> buffer;  // the pinned buffer's pieces, in order
    std::optional<std::uint64_t> pi;    // physical address of an incoming stream's producer-index word
};

struct StreamRegistration {
    StreamDirection direction = StreamDirection::INCOMING;
    StreamType dma_type = StreamType::GPU;
    std::vector<signature::SignatureEntry> signature;
    DmaRegistration dma;
};

}  // namespace vq::stream
