#pragma once
// The stream signature: a 32-bit summary of which streams a client has wired on a card and what each
// carries. The DOV controller computes the same value over the streams it expects, so the canonical
// text behind it is an external format that both sides must build character for character.

#include "service/base/error.hpp"
#include "service/memory/stream_direction_description.hpp"
#include "service/stream/stream_types.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

// One wired stream as it enters the signature.
struct SignedStream {
    StreamDirection direction{};
    std::uint16_t port = 0;
    std::vector<Variable> variables{};  // in the order the client registered them
};

// The first four bytes, big-endian, of the SHA-256 of the streams' canonical text: per stream "d2h" or
// "h2d", the port, "_" and the variables as type letter and size joined by "_"; incoming streams by
// ascending port, then outgoing streams by ascending port, joined by "_". Stateless and thread-safe.
// Throws SignatureError for a variable type or direction outside its enumeration.
std::uint32_t compute_stream_signature(const std::vector<SignedStream>& streams);

class SignatureError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override { return ErrorType::StreamError; }
    std::string get_error_title() const override { return "Signature error"; }
    int get_status() const override { return 500; }
};

}  // namespace vq
