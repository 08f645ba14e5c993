#pragma once

#include <cstdint>

namespace vq::hal {

// Transmitter settings for one GT lane's eye scan. Only the low five bits of each value reach the
// lane's register.
struct EyeScanInfo {
    std::uint8_t gt = 0;  // the GT lane, 0 to 7
    std::uint32_t diffctl = 0;
    std::uint32_t pre = 0;
    std::uint32_t post = 0;
};

}  // namespace vq::hal
