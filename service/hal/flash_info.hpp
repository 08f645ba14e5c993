#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace vq::hal {

// The FPGA flash's geometry as the QSPI driver identifies it; the flash programmer keeps a copy.
struct FlashInfo {
    std::uint32_t page_size = 0;      // bytes per program and read call: the programmer's chunk
    std::uint32_t sector_size = 0;    // bytes per erase sector
    std::uint32_t sector_count = 0;
    std::uint32_t size = 0;           // bytes
    std::uint32_t start_address = 0;  // where images begin

    // The most bytes an image can have: from its start to the end of the flash.
    std::uint64_t image_capacity() const noexcept { return std::uint64_t{size} - start_address; }

    friend bool operator==(const FlashInfo&, const FlashInfo&) = default;
};

// The part's size as its datasheet and an operator name it: "128 Mbit", "1 Gbit".
inline std::string part_size_name(const FlashInfo& info) {
    constexpr std::uint64_t mebibit = std::uint64_t{1} << 20;
    constexpr std::uint64_t megabits_per_gigabit = 1024;
    const std::uint64_t megabits = std::uint64_t{info.size} * 8 / mebibit;
    if (megabits >= megabits_per_gigabit && megabits % megabits_per_gigabit == 0) {
        return fmt::format("{} Gbit", megabits / megabits_per_gigabit);
    }
    return fmt::format("{} Mbit", megabits);
}

}  // namespace vq::hal
