/*
 * Parses flash timing texts and checks that a named operation gets its microsecond count, the
 * others keep their defaults, and an unreadable line throws an error naming it.
 */
#include "emu/flash_timings.hpp"

#include "tests/support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace vq {
namespace {

using namespace std::chrono_literals;

TEST(FlashTimingsTest, NamedOperationsTakeTheirTimeAndTheOthersKeepTheTypicalOne) {
    const emu::N25qFlash::Timings typical;
    // A comment, a blank line, indentation and a carriage return must not disturb parsing;
    // 20000000 microseconds are 20 s.
    const auto timings = emu::parse_flash_timings(
        "# a slow card\n"
        "\n"
        "bulk_erase 20000000\n"
        "  page_program 1500\r\n");
    EXPECT_EQ(timings.bulk_erase, 20s);
    EXPECT_EQ(timings.page_program, 1500us);
    EXPECT_EQ(timings.sector_erase, typical.sector_erase);
    EXPECT_EQ(timings.subsector_erase, typical.subsector_erase);
}

TEST(FlashTimingsTest, ALineThatCannotBeReadIsNamed) {
    // Unknown name, missing value, negative value, unit suffix, surplus value.
    for (const char* line : {"chip_erase 1", "bulk_erase", "bulk_erase -1", "bulk_erase 2s", "bulk_erase 1 2"}) {
        // The leading newline puts the bad line second, so blank lines must count.
        const std::string message =
            testing::thrown_message<std::runtime_error>([&] { emu::parse_flash_timings(std::string("\n") + line); });
        EXPECT_TRUE(message.starts_with("flash timings line 2: ")) << line << ": " << message;
    }
}

}  // namespace
}  // namespace vq
