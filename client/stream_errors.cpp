#include "client/stream_errors.hpp"

namespace vq::stream {

// Out of line, so that each class's type information lives once, in the library.
StreamError::~StreamError() = default;
StreamIdInUseError::~StreamIdInUseError() = default;
SignatureMismatchError::~SignatureMismatchError() = default;
ServiceUnavailableError::~ServiceUnavailableError() = default;
CardBusyError::~CardBusyError() = default;

}  // namespace vq::stream
