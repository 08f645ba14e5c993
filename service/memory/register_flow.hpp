#pragma once
// The register-generated packet flow: the card produces or consumes packets of one port on command
// from its registers instead of from the transceivers. The outgoing drain uses it to take what is left
// of a stream; the device object's debug flows use it too.

#include "service/hal/accessors/registers_accessor.hpp"

#include <boost/describe/enum.hpp>

#include <cstdint>

namespace vq {

enum class RegFlowOp : std::uint8_t {
    SEND = 0,
    RECEIVE = 1,
};
BOOST_DESCRIBE_ENUM(RegFlowOp, SEND, RECEIVE)

// Source from registers, port, operation, then the trigger, in this order.
void enable_register_generated_flow(registers::Accessor& registers, std::uint16_t port, RegFlowOp op);
// Zero to the source, port, operation and trigger, in this order.
void disable_register_generated_flow(registers::Accessor& registers);

}  // namespace vq
