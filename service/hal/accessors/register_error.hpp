#pragma once

#include "service/base/error.hpp"

#include <string>

namespace vq {

// A register request, a mapping or a mapped-window access failed.
class RegisterError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override { return ErrorType::RegisterError; }
    std::string get_error_title() const override { return "Register error"; }
};

}  // namespace vq
