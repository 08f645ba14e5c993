#include "client/detail/request_limits.hpp"

#include "client/detail/device_node.hpp"
#include "emu/sync_speedup.hpp"

#include <cstdlib>

namespace vq::stream::detail {

RequestLimits request_limits() {
    RequestLimits limits;
    if (!emulation_directory()) return limits;
    // secure_getenv: a set-user-ID program never takes its limits from its caller.
    const std::uint32_t speedup = emu::parse_sync_speedup(::secure_getenv(emu::sync_speedup_variable));
    limits.read /= speedup;
    limits.whole /= speedup;
    return limits;
}

}  // namespace vq::stream::detail
