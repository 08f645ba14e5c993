#pragma once
// The enumerator table of the shared stream direction, for the service's logs and JSON codec. Kept apart
// from the enumeration, which the client libraries install without Boost.

#include "service/memory/stream_direction.hpp"

#include <boost/describe/enum.hpp>

namespace vq {

BOOST_DESCRIBE_ENUM(StreamDirection, INCOMING, OUTGOING)

}  // namespace vq
