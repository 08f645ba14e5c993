#pragma once

#include "service/base/error.hpp"

#include <string>
#include <utility>

namespace vq {

// The far end's stream signature differs from the one the service computed for the client's streams:
// the two sides do not expect the same streams, so no data may flow.
class SignatureMismatchError : public VqError {
public:
    explicit SignatureMismatchError(std::string message) : VqError(std::move(message)) {}
    ErrorType get_error_type() const override { return ErrorType::StreamError; }
    std::string get_error_title() const override { return "Signature mismatch"; }
    int get_status() const override { return 409; }
};

}  // namespace vq
