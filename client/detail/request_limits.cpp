/*
 * Picks the limits for a request: a replacement if one is set, else the defaults, shortened when
 * an emulation folder is set. The mutex guards the replacement alone, and callers get a copy.
 */
#include "client/detail/request_limits.hpp"

#include "client/detail/device_node.hpp"
#include "emu/sync_speedup.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace vq::stream::detail {

namespace {

std::mutex replacement_mutex;
std::optional<RequestLimits> replacement;

}  // namespace

RequestLimits request_limits() {
    {
        std::lock_guard lock(replacement_mutex);
        if (replacement) return *replacement;
    }
    RequestLimits limits;
    if (!emulation_directory()) return limits;
    // secure_getenv: a set-user-ID program never takes its limits from its caller.
    const std::uint32_t speedup = emu::parse_sync_speedup(::secure_getenv(emu::sync_speedup_variable));
    // With a speedup of 10: 300000 / 10 + 30000 = 60000 ms. The connect and write limits keep
    // their defaults.
    limits.read = service_sync_wait / speedup + service_answer_margin;
    limits.whole = limits.read;
    return limits;
}

std::string time_left_value(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now) {
    // floor rounds a passed deadline further below zero, and max then lifts it to 0.
    const auto left = std::chrono::floor<std::chrono::milliseconds>(deadline - now);
    return std::to_string(std::max(left, std::chrono::milliseconds::zero()).count());
}

void use_request_limits(std::optional<RequestLimits> limits) {
    std::lock_guard lock(replacement_mutex);
    replacement = limits;
}

}  // namespace vq::stream::detail
