#pragma once

#include "service/base/error.hpp"

#include <string>

namespace vq {

// A failure of the card's own DMA pages or of the management stream on port 0: they could not be set
// up, or a synchronisation over them could not complete.
class MgmtStreamError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override { return ErrorType::StreamError; }
    std::string get_error_title() const override { return "Management stream error"; }
    int get_status() const override { return 500; }
};

}  // namespace vq
