/*
 * Reads flash operation times from an optional text file beside a card file. Each line holds an
 * operation's name and a whole number of microseconds; blank lines and lines starting with # are
 * skipped, and anything else throws with its line number.
 */
#include "emu/flash_timings.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vq::emu {
namespace {

// Points into the caller's timings so that the parser can assign through it; an unknown name gives
// null.
hal::Clock::duration* timing_named(N25qFlash::Timings& timings, std::string_view name) {
    if (name == "page_program") return &timings.page_program;
    if (name == "subsector_erase") return &timings.subsector_erase;
    if (name == "sector_erase") return &timings.sector_erase;
    if (name == "bulk_erase") return &timings.bulk_erase;
    return nullptr;
}

}  // namespace

N25qFlash::Timings parse_flash_timings(std::string_view text) {
    // Operations that the text does not name keep their defaults, and a name given twice takes the
    // later time.
    N25qFlash::Timings timings;
    std::istringstream lines{std::string(text)};
    std::size_t number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream words(line);
        std::string name;
        std::string value;
        std::string rest;
        words >> name >> value >> rest;
        hal::Clock::duration* timing = timing_named(timings, name);
        std::uint32_t microseconds = 0;
        // The whole word must be digits: "200us" stops early at the u, 5000000000 overflows 32
        // bits, and a missing value is an empty word, so all three are refused.
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), microseconds);
        if (timing == nullptr || error != std::errc() || end != value.data() + value.size() || !rest.empty()) {
            throw std::runtime_error("flash timings line " + std::to_string(number) +
                                     ": not an operation and its time in microseconds: " + line);
        }
        *timing = std::chrono::microseconds(microseconds);
    }
    return timings;
}

std::optional<N25qFlash::Timings> read_flash_timings(const std::filesystem::path& card_file) {
    std::filesystem::path path = card_file;
    // Appended to the full name, not swapped for the extension: card.img looks for card.img.flash.
    path += ".flash";
    if (!std::filesystem::exists(path)) return std::nullopt;
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read the flash timings " + path.string());
    std::ostringstream text;
    text << file.rdbuf();
    return parse_flash_timings(text.str());
}

}  // namespace vq::emu
