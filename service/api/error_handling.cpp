#include "service/api/error_handling.hpp"

#include "service/base/error.hpp"
#include "service/base/request_wait.hpp"
#include "service/base/trace_naming.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace vq {
namespace {

ProblemDetail unknown_exception_problem() {
    return ProblemDetail{
        .type = "urn:problem-type:VQ:unknown-error",
        .href = std::string(support_link),
        .title = "Unknown error",
        .status = 500,
        .detail = "Unknown Exception",
        .instance = "urn:error-class:unknown",
    };
}

// The problem for `exception`, and the stack trace it carries (none for other exceptions).
ProblemDetail classify(const std::exception_ptr& exception, std::optional<boost::stacktrace::stacktrace>& stacktrace) {
    if (!exception) return unknown_exception_problem();
    try {
        std::rethrow_exception(exception);
    } catch (const VqError& error) {
        stacktrace = error.stacktrace;
        return error.to_problem();
    } catch (const std::out_of_range& error) {
        return ProblemDetail{
            .type = "urn:problem-type:VQ:out-of-range",
            .href = std::string(support_link),
            .title = "Unknown out of range error",
            .status = 404,
            .detail = error.what(),
            .instance = "urn:error-class:out-of-range",
        };
    } catch (const std::exception& error) {
        return ProblemDetail{
            .type = "urn:problem-type:VQ:unknown-error",
            .href = std::string(support_link),
            .title = "Unknown error",
            .status = 500,
            .detail = error.what(),
            .instance = fmt::format("urn:error-class:{}", typeid(error).name()),
        };
    } catch (...) {
        return unknown_exception_problem();
    }
}

// Numbers the error lines whose traces are logged later, from the naming thread: among the lines of
// concurrent errors, only the number tells which trace explains which error.
std::atomic<std::uint64_t> last_traced_error{0};

}  // namespace

ErrorResponse error_handling_callback(std::exception_ptr exception) {
    std::optional<boost::stacktrace::stacktrace> stacktrace;
    const Error error{.problem = classify(exception, stacktrace)};
    if (stacktrace && !stacktrace->empty()) {
        const std::uint64_t number = last_traced_error.fetch_add(1, std::memory_order_relaxed) + 1;
        SPDLOG_ERROR("{} (error {})", error, number);
        // Named and logged on the naming thread: the answer does not wait for the names.
        name_in_background(std::move(*stacktrace), [number](const std::string& named) {
            SPDLOG_ERROR("Stacktrace of error {}:\n{}", number, named);
        });
    } else {
        SPDLOG_ERROR("{}", error);
    }
    ErrorResponse answer{.status = error.problem.status, .body = to_json(error)};
    if (answer.status == 503) answer.retry_after = retry_after_seconds;
    return answer;
}

}  // namespace vq
