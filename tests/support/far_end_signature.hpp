#pragma once
// The value the DOV controller computes from a canonical stream text: the first four bytes of its
// SHA-256, big-endian. Written apart from the service's signature code, so that a test compares the
// service's value with the far end's own.

#include <cstdint>
#include <string>

namespace vq::testing {

std::uint32_t far_end_signature(const std::string& text);

}  // namespace vq::testing
