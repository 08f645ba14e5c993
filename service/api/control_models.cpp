#include "service/api/control_models.hpp"

#include <fmt/format.h>

namespace vq {

InvalidResetDelayError::InvalidResetDelayError(std::int32_t delay_ms)
    : VqError(fmt::format("delay_ms must not be negative, got {}", delay_ms)) {}

// The body was read, but one of its values cannot be used: a fault of the request's JSON, as a number
// that does not fit its member is.
ErrorType InvalidResetDelayError::get_error_type() const { return ErrorType::JsonError; }
std::string InvalidResetDelayError::get_error_title() const { return "Invalid reset delay"; }
int InvalidResetDelayError::get_status() const { return 400; }

std::uint32_t reset_delay_ms(const ResetRequest& request) {
    if (request.delay_ms < 0) throw InvalidResetDelayError(request.delay_ms);
    return static_cast<std::uint32_t>(request.delay_ms);
}

}  // namespace vq
