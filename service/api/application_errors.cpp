/*
 * Gives each application error the type, title and HTTP status that callers read through the base
 * class's virtual getters. Most statuses are fixed per class; JsonError alone carries the one its
 * constructor was given.
 */
#include "service/api/application_errors.hpp"

namespace vq {

ErrorType CalibrationError::get_error_type() const { return ErrorType::CalibrationError; }
std::string CalibrationError::get_error_title() const { return "Calibration error"; }
int CalibrationError::get_status() const { return 500; }

ErrorType InvalidQsfpError::get_error_type() const { return ErrorType::InvalidQsfpError; }
std::string InvalidQsfpError::get_error_title() const { return "Invalid Qsfp Port"; }
// Overrides the 500 inherited from CalibrationError, so that a bad channel counts as the caller's
// mistake even where it is caught as a CalibrationError.
int InvalidQsfpError::get_status() const { return 400; }

JsonError::JsonError(std::string_view body, const json::ErrorContext& error, int status)
    : VqError("Error in parsing json: " + json::format_error(error, body)), status_(status) {}

// error() may be read only from a failed result, so one that holds a value adds nothing after the
// prefix.
JsonError::JsonError(const std::expected<std::string, json::ErrorContext>& result, int status)
    : VqError("Error in serializing json: " + (result ? std::string() : json::format_error(result.error()))),
      status_(status) {}

ErrorType JsonError::get_error_type() const { return ErrorType::JsonError; }
std::string JsonError::get_error_title() const { return "Json Error"; }
int JsonError::get_status() const { return status_; }

ErrorType CallerNotAllowedError::get_error_type() const { return ErrorType::Forbidden; }
std::string CallerNotAllowedError::get_error_title() const { return "Forbidden"; }
int CallerNotAllowedError::get_status() const { return 403; }

ErrorType InvalidFormError::get_error_type() const { return ErrorType::InvalidForm; }
std::string InvalidFormError::get_error_title() const { return "Invalid Form"; }
int InvalidFormError::get_status() const { return 400; }

UnknownRegionError::UnknownRegionError() : VqError("Unknown region") {}
// Shares the general NotFound type; the title and the fixed message are what name the region as
// the thing not found.
ErrorType UnknownRegionError::get_error_type() const { return ErrorType::NotFound; }
std::string UnknownRegionError::get_error_title() const { return "Unknown region"; }
int UnknownRegionError::get_status() const { return 404; }

}  // namespace vq
