#pragma once

#include "service/base/error.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace vq {

// The BMC did not do what it was asked, or answered something that cannot be right.
class BMCError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override { return ErrorType::BMCError; }
    std::string get_error_title() const override { return "BMC Error"; }
};

// The BMC did not become ready in time; `what` names what was waited for.
class BMCTimeoutError : public BMCError {
public:
    explicit BMCTimeoutError(std::string what) : BMCError(fmt::format("BMC Timed out while {}", what)) {}
    std::string get_error_title() const override { return "BMC Timeout Error"; }
};

// Reading, erasing or programming the BMC's own flash failed.
class BMCFlashError : public BMCError {
public:
    using BMCError::BMCError;
    std::string get_error_title() const override { return "BMC Flash Error"; }
};

// A PLL image that cannot be programmed (empty, or larger than the PLL flash). It is refused before
// the BMC is asked to erase anything, so the card keeps its current image; the caller sent it, so the
// answer is a client error.
class PllImageError : public BMCFlashError {
public:
    using BMCFlashError::BMCFlashError;
    std::string get_error_title() const override { return "Invalid PLL image"; }
    int get_status() const override { return 400; }
};

}  // namespace vq
