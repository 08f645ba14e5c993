/*
 * Feeds text to the card settings parser and checks the values it yields and the errors it throws.
 * A line holds a name and one value; a setting that no line names keeps its default, which the
 * first test takes from a default-constructed Timings. A line that cannot be read ends the parse
 * with a runtime_error that starts with the line's number.
 */
#include "emu/card_settings.hpp"

#include "tests/support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace vq {
namespace {

using namespace std::chrono_literals;

TEST(CardSettingsTest, NamedSettingsTakeTheirValuesAndTheOthersKeepTheTypicalOnes) {
    const emu::N25qFlash::Timings typical;
    // Comment and blank lines are skipped, and leading spaces and the carriage return before a
    // newline are dropped. The repeated name adds to a set, so 46 and then 7 leaves both.
    const auto settings = emu::CardSettings::parse(
        "# a slow card\n"
        "\n"
        "flash_bulk_erase_us 20000000\n"
        "  flash_page_program_us 1500\r\n"
        "bmc_unreadable_board_info 46\n"
        "bmc_unreadable_board_info 7\n"
        "flash_erase_hold_file erase.hold\n");
    EXPECT_EQ(settings.flash_timings.bulk_erase, 20s);
    EXPECT_EQ(settings.flash_timings.page_program, 1500us);
    EXPECT_EQ(settings.flash_timings.sector_erase, typical.sector_erase);
    EXPECT_EQ(settings.flash_timings.subsector_erase, typical.subsector_erase);
    EXPECT_EQ(settings.unreadable_board_info, (std::set<std::uint32_t>{7, 46}));
    EXPECT_EQ(settings.erase_hold_file, "erase.hold");
    EXPECT_EQ(emu::CardSettings::parse("flash_bulk_erase_us 1\n").erase_hold_file, "");
    // Unset stays distinct from any size, so whoever uses the settings can tell that none was
    // asked for.
    EXPECT_EQ(emu::CardSettings::parse("flash_bulk_erase_us 1\n").flash_size, std::nullopt);
}

TEST(CardSettingsTest, TheFlashSizeNamesAPartInMegabits) {
    for (const std::uint64_t megabits : {128u, 256u, 512u, 1024u, 2048u}) {
        const auto settings = emu::CardSettings::parse("flash_size_mbit " + std::to_string(megabits) + "\n");
        // Division binds tighter than the shift: 128 megabits is 16 << 20, or 16777216 bytes.
        EXPECT_EQ(settings.flash_size, megabits / 8 << 20) << megabits;
    }
}

TEST(CardSettingsTest, ALineThatCannotBeReadIsNamed) {
    for (const char* line : {"flash_chip_erase_us 1", "flash_bulk_erase_us", "flash_bulk_erase_us -1",
                             "flash_bulk_erase_us 2s", "flash_bulk_erase_us 1 2", "bmc_unreadable_board_info x",
                             // The hold's file lies beside the card: a name, not a path.
                             "flash_erase_hold_file", "flash_erase_hold_file ../erase.hold", "flash_erase_hold_file ..",
                             "flash_erase_hold_file a/b", "flash_erase_hold_file a b",
                             // The parts that cards carry, and no other size.
                             "flash_size_mbit 64", "flash_size_mbit 1000", "flash_size_mbit 4096", "flash_size_mbit",
                             "flash_size_mbit 1024 2", "flash_size_mbit 1Gbit"}) {
        // The newline in front makes the bad line the second, so the expected number also shows
        // that blank lines are counted. The line itself ends without a newline and must still be
        // read.
        const std::string message =
            testing::thrown_message<std::runtime_error>([&] { emu::CardSettings::parse(std::string("\n") + line); });
        EXPECT_TRUE(message.starts_with("card settings line 2: ")) << line << ": " << message;
    }
}

}  // namespace
}  // namespace vq
