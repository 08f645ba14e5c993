#pragma once
// The "metadata" part of the update routes' multipart bodies.

#include "service/api/json/model.hpp"
#include "service/hal/flash_type.hpp"

#include <string>

namespace vq {

struct UpdateMetadata {
    std::string version{};  // of the image being written
    bool verify = false;    // read the flash back and compare it after writing
    FlashType type{};       // which FPGA image is written or verified

    friend bool operator==(const UpdateMetadata&, const UpdateMetadata&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateMetadata, (), (version, verify, type))

}  // namespace vq
