#pragma once
// How long a caller still waits for its answer, as it says with each request. libvelna counts one limit
// for a whole call from its first attempt, and sends a request again when the service closed it at its
// connection cap, so an attempt may arrive with little of that limit left; the service waits for its
// locks no longer than its caller does, less the time the answer takes to reach the caller, so that
// every call ends with the service's answer and nothing is done for a caller that has given up.

#include "service/base/error.hpp"
#include "service/web/request.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vq {

// Its value: the milliseconds left, as one run of decimal digits.
inline constexpr std::string_view time_left_header = "Velna-Time-Left-Ms";

// What is kept of the caller's time for the answer's way back to it: writing a problem detail with its
// stack trace for the log, on a loaded machine, for every caller that is answered at once when its
// time has run short (a thousand busy answers took seconds to go out). Half of libvelna's 30 s margin
// over the service's wait, so that an attempt sent again within the other half still waits the whole
// budget. The same with emulated cards' faster waits: the answer's way runs no faster there, as the
// library's own margin does not either.
inline constexpr std::chrono::milliseconds answer_margin{15'000};

// A larger value is read as this (about 24 days), as HTTP reads a delta-seconds value too large for
// it: far longer than any wait of the service, and far from overflowing the clock.
inline constexpr std::chrono::milliseconds longest_time_left{std::int64_t{1} << 31};

// A time-left header that is not one run of decimal digits, or that comes more than once: answered 400
// before anything is done.
class InvalidTimeLeftError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override { return ErrorType::InvalidHeader; }
    std::string get_error_title() const override { return "Invalid header"; }
    int get_status() const override { return 400; }
};

// The time left that `request` says it has; none when it says nothing. Throws InvalidTimeLeftError.
std::optional<std::chrono::milliseconds> caller_time_left(const web::Request& request);

// When the waits of a request that arrived at `arrival` with `time_left` must end: the answer's margin
// before the caller gives up, or at its arrival when less than that was left.
std::chrono::steady_clock::time_point caller_limit(std::chrono::steady_clock::time_point arrival,
                                                   std::chrono::milliseconds time_left);

}  // namespace vq
