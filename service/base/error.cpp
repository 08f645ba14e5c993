#include "service/base/error.hpp"

#include "service/base/symbol_names.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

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
    // A frame holds the address that its call returns to, which lies past the end of the calling
    // function when the call was its last instruction (a call that never returns): the call is a byte
    // before.
    std::vector<const void*> calls;
    calls.reserve(trace.size());
    for (const boost::stacktrace::frame& frame : trace) {
        const auto address = reinterpret_cast<std::uintptr_t>(frame.address());
        calls.push_back(address == 0 ? nullptr : reinterpret_cast<const void*>(address - 1));
    }
    const std::vector<CodeName> names = name_code_addresses(calls);
    std::string text;
    for (std::size_t index = 0; index < names.size(); ++index) {
        const CodeName& name = names[index];
        fmt::format_to(std::back_inserter(text), "{:>2}# {} in {}\n", index,
                       name.function.empty() ? fmt::format("{}", trace[index].address()) : name.function,
                       name.object.empty() ? "??" : name.object);
    }
    return text;
}

}  // namespace vq
