#pragma once
// The slot plan and port of one wired stream direction. Whoever wired the stream keeps its Wire and
// hands it back to unwire; dropping it gives the slots back to their free lists.

#include "service/memory/free_list.hpp"

#include <cstdint>
#include <variant>

namespace vq {

// An incoming stream holds one run of DMA write slots, one slot per chunk of its buffer.
struct IncomingSlots {
    SlotRange write_slots{};
};

// An outgoing stream holds one run of DMA read slots and one of packet-address slots.
struct OutgoingSlots {
    SlotRange read_slots{};
    SlotRange packet_address_slots{};
};

// The alternative's index is the stream's direction value.
using SlotPlan = std::variant<IncomingSlots, OutgoingSlots>;

struct Wire {
    std::uint16_t port = 0;
    SlotPlan slots{};
};

}  // namespace vq
