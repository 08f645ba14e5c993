#pragma once
// Between the stream routes' bodies and the card's stream registry: the registry entry of a stream to
// register, the expectations of a validation, and a registered stream as the listings show it.

#include "service/api/service_interfaces.hpp"
#include "service/api/stream_models.hpp"
#include "service/stream/stream_types.hpp"

#include <optional>

namespace vq {

// The entry of a stream to register, not wired, with the request's buffer and signature moved in.
// Empty when the service refuses the stream itself before the stream manager sees it: a stream with no
// buffer entries, or an incoming stream with no producer-index address. Address 0 counts as none: the
// card would write the producer index into the host's first page. An outgoing stream's address is
// dropped.
std::optional<StreamEntry> to_stream_entry(RegisterStream&& stream);

ValidateEntry to_validate_entry(ValidateStream&& stream);

// No view: everything but the DMA description, and the port while the stream is wired. The
// registration view leaves the port out; the wiring view holds only the port, and nothing for a
// stream that is not wired.
StreamInfo to_stream_info(const StreamEntry& entry, std::optional<StreamView> view);

}  // namespace vq
