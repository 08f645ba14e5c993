#pragma once

#include "service/base/error.hpp"

#include <string>

namespace vq {

// A QSFP module could not be reached or did not take a byte over its I2C bus.
class I2CError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override { return ErrorType::I2CError; }
    std::string get_error_title() const override { return "I2C Error"; }
};

}  // namespace vq
