#pragma once

#include "service/base/error.hpp"

#include <string>
#include <utility>

namespace vq {

// An FPGA image that cannot go into the flash, or a flash that does not hold the image it was
// compared with.
class BitfileError : public VqError {
public:
    explicit BitfileError(std::string message) : VqError(std::move(message)) {}
    ErrorType get_error_type() const override { return ErrorType::BitfileError; }
    std::string get_error_title() const override { return "Bitfile Error"; }
};

// The image does not begin with the header of a Xilinx .bit file.
class BitfileHeaderError : public BitfileError {
public:
    explicit BitfileHeaderError(std::string message) : BitfileError(std::move(message)) {}
    std::string get_error_title() const override { return "Bitfile Header Error"; }
};

// The image is longer than this card's flash can hold: refused before anything on the card changes.
class ImageTooLargeError : public BitfileError {
public:
    using BitfileError::BitfileError;
};

}  // namespace vq
