/*
 * Builds the base error, whose defaults (Unknown, 500) subclasses override, and turns it into the
 * web layer's problem record.
 */
#include "service/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace vq {

// A default-constructed stacktrace captures the call stack here, so it shows where the error was
// created.
VqError::VqError(std::string message) : message(std::move(message)), stacktrace() {}

const char* VqError::what() const noexcept { return message.c_str(); }

ErrorType VqError::get_error_type() const { return ErrorType::Unknown; }

std::string VqError::get_error_title() const { return "Unknown error"; }

int VqError::get_status() const { return 500; }

std::string VqError::get_instance() const {
    return fmt::format("urn:error-class:{}", enum_name(get_error_type()));
}

// Virtual getters fill the record, so StreamNotFoundError yields status 404 and instance
// urn:error-class:StreamError without overriding this.
ProblemDetail VqError::to_problem() const {
    return ProblemDetail{
        .type = fmt::format("urn:problem-type:VQ:{}", enum_name(get_error_type())),
        .href = std::string(problem_documentation_link),
        .title = get_error_title(),
        .status = get_status(),
        .detail = message,
        .instance = get_instance(),
    };
}

std::string to_string(const boost::stacktrace::stacktrace& trace) { return boost::stacktrace::to_string(trace); }

}  // namespace vq
