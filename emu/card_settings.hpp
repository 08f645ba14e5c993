#pragma once
// How one emulated card differs from a typical card, for whoever starts the service on emulated cards
// and wants a slower or a failing part: a text file beside the card file ("velna0.settings" beside
// "velna0"), one setting a line:
//
//     # the whole-chip erase takes 20 s on this card
//     flash_bulk_erase_us 20000000
//     # the BMC cannot read this byte of its board information (in the last MAC address)
//     bmc_unreadable_board_info 46
//     # an erase goes on, past its time, while a file "erase.hold" exists beside the card file
//     flash_erase_hold_file erase.hold
//     # the card's FPGA flash is the 1 Gbit part, which the service erases sector by sector
//     flash_size_mbit 1024
//
// Flash times, in microseconds: "flash_page_program_us", "flash_subsector_erase_us",
// "flash_sector_erase_us" and "flash_bulk_erase_us"; those not named keep the part's typical time.
// "bmc_unreadable_board_info" may be given more than once. "flash_erase_hold_file" names a file in the
// card file's folder (a name, not a path): a test holds the card in its erase, and so the update that
// erases it, for as long as it wants, and lets it go by removing the file, however fast the machine
// runs. The service polls an erase for about a minute: a hold longer than that fails the erase.
// "flash_size_mbit" names one of the N25Q parts that cards carry, 128, 256, 512, 1024 or 2048 Mbit (a
// new card has 512): the card file has room for the largest, and the part named becomes the card's,
// which keeps it when the line goes (N25qFlash::change_part).
// Blank lines and lines starting with "#" are skipped.

#include "emu/n25q_flash.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vq::emu {

class EmulatedCard;

struct CardSettings {
    N25qFlash::Timings flash_timings{};
    std::set<std::uint32_t> unreadable_board_info{};
    std::string erase_hold_file{};  // empty: no hold
    std::optional<std::uint64_t> flash_size{};  // in bytes; unset: the card keeps its part

    // Throws std::runtime_error naming the line that cannot be read, as a line of `source`.
    static CardSettings parse(std::string_view text, std::string_view source = "card settings");
    // The settings file beside `card_file`, or nothing when there is none. A line that cannot be read is
    // named with the file's path: a folder holds one such file a card, and an editor needs the file and
    // the line.
    static std::optional<CardSettings> read(const std::filesystem::path& card_file);

    void apply_to(EmulatedCard& card) const;
};

}  // namespace vq::emu
