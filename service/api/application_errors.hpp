#pragma once
// The errors that the service application itself raises: bad calibration requests, request bodies
// that cannot be read (and answers that cannot be written), unknown descriptor regions.

#include "service/api/json/error_context.hpp"
#include "service/base/error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace vq {

class CalibrationError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override;
    std::string get_error_title() const override;
    int get_status() const override;
};

// A QSFP channel outside 0 to 7.
class InvalidQsfpError : public CalibrationError {
public:
    using CalibrationError::CalibrationError;
    ErrorType get_error_type() const override;
    std::string get_error_title() const override;
    int get_status() const override;
};

class JsonError : public VqError {
public:
    // A body that could not be read (status 400): "Error in parsing json: " and the error placed in
    // `body`.
    JsonError(std::string_view body, const json::ErrorContext& error, int status);
    // An answer that could not be written (status 500): "Error in serializing json: " and the error.
    JsonError(const std::expected<std::string, json::ErrorContext>& result, int status);

    ErrorType get_error_type() const override;
    std::string get_error_title() const override;
    int get_status() const override;

private:
    int status_;
};

// A request that the connecting process may not make: it names another process, or it comes over TCP,
// where the caller cannot be identified.
class CallerNotAllowedError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override;
    std::string get_error_title() const override;
    int get_status() const override;
};

// An upload that is no multipart form the service can read (no multipart Content-Type, no boundary, no
// delimiter, a part without a name): the caller's to mend, and no sign of a fault in the service, so it
// is answered 400 and logged as a warning, without a stack trace.
class InvalidFormError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override;
    std::string get_error_title() const override;
    int get_status() const override;
};

class UnknownRegionError : public VqError {
public:
    UnknownRegionError();
    ErrorType get_error_type() const override;
    std::string get_error_title() const override;
    int get_status() const override;
};

}  // namespace vq
