#pragma once
// The bodies of the developer routes (Unix socket only): raw register access and the debug flows.

#include "service/api/json/model.hpp"
// The answer of a debug flow read is the card's own record, `FlowReceiveResponse`.
#include "service/device/device_state.hpp"

#include <cstdint>

namespace vq {

// Up to two 32-bit register words packed into one number, word 0 in the low half: the body of a
// register write and the answer of a register read.
struct RegisterValue {
    std::uint64_t value = 0;
    std::uint8_t size = 0;  // number of 32-bit words

    friend bool operator==(const RegisterValue&, const RegisterValue&) = default;
};
BOOST_DESCRIBE_STRUCT(RegisterValue, (), (value, size))

struct RegisterReadRequest {
    std::uint8_t size = 0;  // number of 32-bit words

    friend bool operator==(const RegisterReadRequest&, const RegisterReadRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(RegisterReadRequest, (), (size))

struct FlowSendRequest {
    std::uint32_t data = 0;  // the payload word

    friend bool operator==(const FlowSendRequest&, const FlowSendRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(FlowSendRequest, (), (data))

}  // namespace vq
