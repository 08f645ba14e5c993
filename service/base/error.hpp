#pragma once
// The base of every error the service reports in its own terms, and the problem-detail record that the
// web layer sends as the body of an error answer.

#include "service/base/enum_names.hpp"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/stacktrace/stacktrace.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace vq {

enum class ErrorType : int {
    Unknown,
    RegisterError,
    BMCError,
    QSPIError,
    BitfileError,
    UnknownDevice,
    NotFound,
    CalibrationError,
    InvalidQsfpError,
    JsonError,
    ZipError,
    FlowError,
    MemoryError,
    StreamError,
    I2CError,
    Forbidden,
    // The operation did not begin: its card (or the stream records) stayed held by another operation
    // for longer than the request may wait.
    CardBusy,
    // The operation did not begin: the service is stopping.
    ServiceStopping,
    // A header of the request that the service reads is not in its form.
    InvalidHeader,
    // The request's body is not the multipart form that the route reads.
    InvalidForm,
};
BOOST_DESCRIBE_ENUM(ErrorType, Unknown, RegisterError, BMCError, QSPIError, BitfileError, UnknownDevice,
                    NotFound, CalibrationError, InvalidQsfpError, JsonError, ZipError, FlowError, MemoryError,
                    StreamError, I2CError, Forbidden, CardBusy, ServiceStopping, InvalidHeader,
                    InvalidForm)

struct ProblemDetail {
    std::string type;
    std::string href;
    std::string title;
    std::int32_t status = 0;
    std::string detail;
    std::string instance;
};
BOOST_DESCRIBE_STRUCT(ProblemDetail, (), (type, href, title, status, detail, instance))

// The error body: {"problem": {...}}.
struct Error {
    ProblemDetail problem;
};
BOOST_DESCRIBE_STRUCT(Error, (), (problem))

// The one documentation link every problem detail carries.
inline constexpr std::string_view problem_documentation_link = "https://docs.velna.io/service/problems";

class InternalVqError : public std::exception {};

class VqError : public InternalVqError {
public:
    explicit VqError(std::string message);
    ~VqError() override = default;

    const char* what() const noexcept override;
    virtual ErrorType get_error_type() const;
    virtual std::string get_error_title() const;
    virtual int get_status() const;
    virtual std::string get_instance() const;
    virtual ProblemDetail to_problem() const;

    std::string message;
    boost::stacktrace::stacktrace stacktrace;
};

// The stack trace as text, a frame a line with the function's name and the program or library that holds
// it, for the log lines that follow an error ("Stacktrace:\n{}", or "Stacktrace of error N:\n{}" when the
// trace is named after the answer). Names come from the symbol tables alone (see symbol_names.hpp): a
// few milliseconds, and no memory that outlives the call.
std::string to_string(const boost::stacktrace::stacktrace& trace);

// A synchronisation request found no streams of the requesting process on the card.
class StreamNotFoundError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override { return ErrorType::StreamError; }
    std::string get_error_title() const override { return "No matching streams"; }
    int get_status() const override { return 404; }
};

}  // namespace vq

// The log form of an error answer: "type [status] - title: detail" (href and instance stay out).
template <>
struct fmt::formatter<vq::Error> {
    constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }

    template <class FormatContext>
    auto format(const vq::Error& error, FormatContext& context) const {
        const vq::ProblemDetail& problem = error.problem;
        return fmt::format_to(context.out(), "{} [{}] - {}: {}", problem.type, problem.status, problem.title,
                              problem.detail);
    }
};
