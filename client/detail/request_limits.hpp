#pragma once
// How long the library waits for the service. A synchronisation waits up to 300 s on the service's side
// for the far end (600 polls of 500 ms) and then answers with its own problem: the library waits a
// margin longer than that, for every request alike, so that an application learns what the service
// found instead of "service unreachable" while the service is alive.
//
// With emulated cards, the service's wait in these limits is divided as the service divides it
// (emu/sync_speedup.hpp); the margin is not, since what it covers runs no faster there.

#include <chrono>
#include <optional>
#include <string>

namespace vq::stream::detail {

// The service's longest wait for the far end's signature.
inline constexpr std::chrono::milliseconds service_sync_wait{300'000};
// What the service may take beyond that wait before its answer arrives: the request, the look-ups,
// the last poll, writing the problem with its stack trace, a loaded machine.
inline constexpr std::chrono::milliseconds service_answer_margin{30'000};

// The header with which each attempt of a request tells the service how much of the whole-request limit
// is left, in whole milliseconds. A request that the service turned away at its connection cap goes
// again later, when less of the limit is left than the service's own wait: the service waits no longer
// than this, less the time its answer takes to come back, so that the call still ends with its answer.
inline constexpr char time_left_header[] = "Velna-Time-Left-Ms";

// The header's value for an attempt made at `now`: whole milliseconds until `deadline`, rounded down, 0
// once it has passed.
std::string time_left_value(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now);

struct RequestLimits {
    std::chrono::milliseconds connect{300'000};
    // Each wait for more of the answer.
    std::chrono::milliseconds read = service_sync_wait + service_answer_margin;
    std::chrono::milliseconds write{5'000};
    // The whole request, however slowly the answer comes in.
    std::chrono::milliseconds whole = service_sync_wait + service_answer_margin;

    friend bool operator==(const RequestLimits&, const RequestLimits&) = default;
};

// The limits for the next request.
RequestLimits request_limits();
// Tests: the limits of every later request in place of the library's own; none restores those.
void use_request_limits(std::optional<RequestLimits> limits);

}  // namespace vq::stream::detail
