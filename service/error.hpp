#pragma once
// The base of every error the service reports in its own terms, and the problem-detail record that the
// web layer sends as the body of an error answer.

#include "service/enum_names.hpp"

#include <boost/describe/enum.hpp>
#include <boost/stacktrace/stacktrace.hpp>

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
};
BOOST_DESCRIBE_ENUM(ErrorType, Unknown, RegisterError, BMCError, QSPIError, BitfileError, UnknownDevice,
                    NotFound, CalibrationError, InvalidQsfpError, JsonError, ZipError, FlowError, MemoryError,
                    StreamError, I2CError)

struct ProblemDetail {
    std::string type;
    std::string href;
    std::string title;
    std::int32_t status = 0;
    std::string detail;
    std::string instance;
};

// The error body: {"problem": {...}}.
struct Error {
    ProblemDetail problem;
};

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

// The stack trace as text, function names with file:line, for "Stacktrace:\n{}" log lines.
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
