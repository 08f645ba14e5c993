/*
 * Turns the text of a card's settings file into a CardSettings and puts that onto an emulated
 * card. read() loads the file and hands its text to parse(), which fills a fresh object line by
 * line and throws at the first line it refuses, so a caller never gets half a file's settings. The
 * card itself is untouched until apply_to().
 */
#include "emu/card_settings.hpp"

#include "emu/emulated_card.hpp"
#include "emu/setting_lines.hpp"

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vq::emu {
namespace {

// Points into `timings`, so the caller stores straight through the result; null tells parse() that
// the name is no flash time.
hal::Clock::duration* flash_timing_named(N25qFlash::Timings& timings, std::string_view name) {
    if (name == "flash_page_program_us") return &timings.page_program;
    if (name == "flash_subsector_erase_us") return &timings.subsector_erase;
    if (name == "flash_sector_erase_us") return &timings.sector_erase;
    if (name == "flash_bulk_erase_us") return &timings.bulk_erase;
    return nullptr;
}

// A name of a file beside the card, which cannot lead out of the card's folder.
bool is_plain_file_name(const std::string& text) {
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

// The whole text must be one number that fits 32 bits: "20us", "-1", "4294967296" and an empty
// text all fail. `value` may have changed even then ("20us" leaves 20), so use it only on true.
bool read_number(std::string_view text, std::uint32_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

CardSettings CardSettings::parse(std::string_view text, std::string_view source) {
    CardSettings settings;
    for_each_setting_line(text, [&settings, source](const std::string& line, std::size_t number) {
        const auto refuse = [&](std::string_view what_is_wrong) {
            throw std::runtime_error(std::string(source) + " line " + std::to_string(number) + ": " +
                                     std::string(what_is_wrong) + ": " + line);
        };
        std::istringstream words(line);
        std::string name;
        std::string value_text;
        std::string rest;
        words >> name >> value_text >> rest;
        // An unfit file name is not refused here: it falls through to the last check, which knows
        // no such setting.
        if (name == "flash_erase_hold_file" && is_plain_file_name(value_text) && rest.empty()) {
            settings.erase_hold_file = value_text;
            return;
        }
        std::uint32_t value = 0;
        if (name == "flash_size_mbit") {
            // A megabit is 2^20 bits, 2^17 bytes, as the parts count them.
            const std::uint64_t size = read_number(value_text, value) ? std::uint64_t{value} << 17 : 0;
            // 512 becomes 512 << 17 = 67108864 bytes, widened to 64 bits first so that large
            // values don't wrap. An unreadable number arrives here as 0.
            if (!N25qFlash::is_part_size(size) || !rest.empty()) {
                refuse("no flash part of that size, the parts have 128, 256, 512, 1024 or 2048 Mbit");
            }
            settings.flash_size = size;
            return;
        }
        hal::Clock::duration* timing = flash_timing_named(settings.flash_timings, name);
        if ((timing == nullptr && name != "bmc_unreadable_board_info") || !read_number(value_text, value) ||
            !rest.empty()) {
            refuse("not a setting and its value");
        }
        if (timing != nullptr) {
            *timing = std::chrono::microseconds(value);
        } else {
            settings.unreadable_board_info.insert(value);
        }
    });
    return settings;
}

std::optional<CardSettings> CardSettings::read(const std::filesystem::path& card_file) {
    // Appended with +=, since / would look for ".settings" inside a folder named after the card.
    std::filesystem::path path = card_file;
    path += ".settings";
    if (!std::filesystem::exists(path)) return std::nullopt;
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read the card settings " + path.string());
    std::ostringstream text;
    text << file.rdbuf();
    return parse(text.str(), path.string());
}

// Unreadable bytes add to those the BMC already fails on; none are cleared.
void CardSettings::apply_to(EmulatedCard& card) const {
    if (flash_size) card.qspi().flash().change_part(*flash_size);
    card.qspi().flash().set_timings(flash_timings);
    if (!erase_hold_file.empty()) card.qspi().flash().hold_erases_while(card.path().parent_path() / erase_hold_file);
    for (const std::uint32_t offset : unreadable_board_info) card.bmc().fail_board_info_read_at(offset);
}

}  // namespace vq::emu
