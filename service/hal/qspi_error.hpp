#pragma once

#include "service/base/error.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace vq {

// The QSPI core or the flash behind it failed or is not one the service knows.
class QSPIError : public VqError {
public:
    explicit QSPIError(std::string message) : VqError(std::move(message)) {}
    ErrorType get_error_type() const override { return ErrorType::QSPIError; }
    std::string get_error_title() const override { return "QSPI Error"; }
};

// A QSPI window access or the flash did not finish in time; `what` names what was running.
class QSPITimeoutError : public QSPIError {
public:
    explicit QSPITimeoutError(std::string what) : QSPIError(fmt::format("QSPI Timed out while {}", what)) {}
    std::string get_error_title() const override { return "QSPI Timeout Error"; }
};

}  // namespace vq
