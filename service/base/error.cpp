// Naming a trace takes a libbacktrace state, which maps the program's debug information and can never
// be freed. Boost makes one per thread that names a trace, and serving threads come and go, so each
// new one would leave its state behind: here the process keeps one. This file is the only one that
// names traces (vq::to_string), so the choice holds for the whole program; the one state is not made
// for concurrent use, so to_string takes turns.
#define BOOST_STACKTRACE_BACKTRACE_FORCE_STATIC

#include "service/base/error.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace vq {

VqError::VqError(std::string message) : message(std::move(message)), stacktrace() {}

const char* VqError::what() const noexcept { return message.c_str(); }

ErrorType VqError::get_error_type() const { return ErrorType::Unknown; }

std::string VqError::get_error_title() const { return "Unknown error"; }

int VqError::get_status() const { return 500; }

std::string VqError::get_instance() const {
    return fmt::format("urn:error-class:{}", enum_name(get_error_type()));
}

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

std::string to_string(const boost::stacktrace::stacktrace& trace) {
    static std::mutex naming;
    std::lock_guard lock(naming);
    return boost::stacktrace::to_string(trace);
}

}  // namespace vq
