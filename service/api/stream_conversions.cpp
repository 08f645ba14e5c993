/*
 * Converts between the stream routes' JSON models and the registry's types: the two request
 * conversions consume their argument by moving its buffer and signature out, while the listing
 * conversion copies from an entry that stays registered.
 */
#include "service/api/stream_conversions.hpp"

#include <cstdint>
#include <utility>

namespace vq {

std::optional<StreamEntry> to_stream_entry(RegisterStream&& stream) {
    DmaConfig& dma = stream.dma;
    // Both refusals return before the first move, so a refused stream is left intact for the
    // caller.
    if (dma.buffer.empty()) return std::nullopt;
    StreamDma placement;
    if (stream.direction == StreamDirection::INCOMING) {
        if (!dma.pi || *dma.pi == 0) return std::nullopt;
        placement = IncomingDma{std::move(dma.buffer), *dma.pi};
    } else {
        placement = OutgoingDma{std::move(dma.buffer)};
    }
    return StreamEntry{stream.dma_type,   std::move(stream.signature), dma.packet_size, dma.allocation_size,
                       dma.buffer_size,   std::move(placement),        std::nullopt};
}

ValidateEntry to_validate_entry(ValidateStream&& stream) {
    return ValidateEntry{stream.direction, std::move(stream.signature)};
}

StreamInfo to_stream_info(const StreamEntry& entry, std::optional<StreamView> view) {
    StreamInfo info;
    // An empty view compares unequal to either enumerator, so without a view both this test and
    // the port's view test pass.
    if (view != StreamView::wiring) {
        info.direction = entry.direction();
        info.dma_type = entry.dma_type;
        info.signature = entry.signature;
        // Registration takes both sizes from 32-bit numbers.
        info.packet_size = static_cast<std::uint32_t>(entry.packet_size);
        info.allocation_size = static_cast<std::uint32_t>(entry.allocation_size);
    }
    if (view != StreamView::registration && entry.wire) info.port = entry.wire->port;
    return info;
}

}  // namespace vq
