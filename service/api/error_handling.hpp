#pragma once
// Turns any exception that escapes a route handler into its problem-detail answer, the same on both
// servers, and logs it.

#include "service/api/responses.hpp"

#include <exception>
#include <optional>
#include <string_view>

namespace vq {

// Sent as href by the problems that do not come from the service's own errors.
inline constexpr std::string_view support_link = "https://support.velna.io/service";

struct ErrorResponse {
    int status;
    JsonReturnable body;  // {"problem": {...}}, "application/json"
    // For a 503 (a busy card, a stopping service: nothing was done), the seconds after which the caller
    // may ask again, to be sent as Retry-After.
    std::optional<std::string_view> retry_after{};
};

// Classifies `exception` (a vq::VqError by its own fields, std::out_of_range as 404, any other
// exception as 500), logs "type [status] - title: detail" at error level (an InvalidFormError, the
// caller's alone, at warning level and without its stack trace) and returns the answer. The
// stack trace of a vq::VqError is logged after that line, as "Stacktrace of error N:" with the frames'
// names, from the naming thread (see trace_naming.hpp): the answer does not wait for it. Other errors'
// traces may be logged between the two, so the error line ends in " (error N)" with the same number,
// one for each traced error of the process. Call it while handling the exception.
ErrorResponse error_handling_callback(std::exception_ptr exception = std::current_exception());

}  // namespace vq
