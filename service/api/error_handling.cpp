#include "service/api/error_handling.hpp"

#include "service/api/application_errors.hpp"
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

// The problem for `exception`, and the stack trace it carries (none for other exceptions). `callers_fault`
// tells an error that only the caller can mend and that says nothing about the service's health.
ProblemDetail classify(const std::exception_ptr& exception, std::optional<boost::stacktrace::stacktrace>& stacktrace,
                       bool& callers_fault) {
    if (!exception) return unknown_exception_problem();
    try {
        std::rethrow_exception(exception);
    } catch (const InvalidFormError& error) {
        callers_fault = true;
        return error.to_problem();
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
    bool callers_fault = false;
    const Error error{.problem = classify(exception, stacktrace, callers_fault)};
    if (callers_fault) {
        // A warning, as the HTTP layer's own refusals are: an operator looking for the service's faults
        // finds none here, and the caller has its answer.
        SPDLOG_WARN("{}", error);
    } else if (stacktrace && !stacktrace->empty()) {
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
