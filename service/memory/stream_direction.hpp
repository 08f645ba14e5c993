#pragma once
// The direction of a stream, on its own so that the client libraries can share it without the rest of
// the stream records. The client libraries install this header, so it needs nothing beyond the standard
// library; the service's name table is in stream_direction_description.hpp.

#include <cstdint>

namespace vq {

// INCOMING: the card writes the ring (DOV controller to host). OUTGOING: the card reads the ring (host to
// DOV controller). Each direction has its own ports on a card.
enum class StreamDirection : std::uint32_t {
    INCOMING = 0,
    OUTGOING = 1,
};

}  // namespace vq
