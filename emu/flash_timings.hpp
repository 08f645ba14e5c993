#pragma once
// How long an emulated card's flash takes for its operations, when a user or a test wants it slower
// (or faster) than the part's typical figures: a text file beside the card file ("velna0.flash"
// beside "velna0"), one operation a line with its time in microseconds:
//
//     # the whole-chip erase takes 20 s on this card
//     bulk_erase 20000000
//
// The operations are "page_program", "subsector_erase", "sector_erase" and "bulk_erase"; those not
// named keep their typical time. Blank lines and lines starting with "#" are skipped.

#include "emu/n25q_flash.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace vq::emu {

// Throws std::runtime_error naming the line that cannot be read.
N25qFlash::Timings parse_flash_timings(std::string_view text);

// The timings of the file beside `card_file`, or nothing when there is no such file.
std::optional<N25qFlash::Timings> read_flash_timings(const std::filesystem::path& card_file);

}  // namespace vq::emu
