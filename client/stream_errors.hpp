#pragma once
// The errors the library throws for an error answer of the service, an unreachable service, a busy card
// or an unknown card. Each carries only its message.

#include "client/export.hpp"

#include <stdexcept>

namespace vq::stream {

class VELNA_EXPORT StreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~StreamError() override;
};

// The service refused a request with 409 (a stream name it already holds, a refused DMA description).
class VELNA_EXPORT StreamIdInUseError : public StreamError {
public:
    using StreamError::StreamError;
    ~StreamIdInUseError() override;
};

// The DOV controller's signature differs from the one of this process's streams.
class VELNA_EXPORT SignatureMismatchError : public StreamError {
public:
    using StreamError::StreamError;
    ~SignatureMismatchError() override;
};

// No answer came from the service's socket: the message names the socket and why (the user is not in
// the socket's group, the service is not running, the whole-request limit ran out while it gave no
// answer or kept closing the connection).
class VELNA_EXPORT ServiceUnavailableError : public StreamError {
public:
    using StreamError::StreamError;
    ~ServiceUnavailableError() override;
};

// The service gave up waiting for the card, which another operation held (an FPGA update, for one),
// before doing anything of the request: it may be sent again later. The message is the service's, and
// names the card and what holds it.
class VELNA_EXPORT CardBusyError : public StreamError {
public:
    using StreamError::StreamError;
    ~CardBusyError() override;
};

}  // namespace vq::stream
