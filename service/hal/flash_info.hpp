#pragma once

#include <cstdint>

namespace vq::hal {

// The FPGA flash's geometry as the QSPI driver identifies it; the flash programmer keeps a copy.
struct FlashInfo {
    std::uint32_t page_size = 0;      // bytes per program and read call: the programmer's chunk
    std::uint32_t sector_size = 0;    // bytes per erase sector
    std::uint32_t sector_count = 0;
    std::uint32_t size = 0;           // bytes
    std::uint32_t start_address = 0;  // where images begin

    friend bool operator==(const FlashInfo&, const FlashInfo&) = default;
};

}  // namespace vq::hal
