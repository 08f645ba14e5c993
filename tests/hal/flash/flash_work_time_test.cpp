// How long an FPGA update or compare keeps a card's flash busy, per part: the figures of the README's
// table of update times, and what the work of a small image or a compare alone counts.

#include "service/hal/flash/flash_work_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace vq::hal {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

FlashInfo part(std::uint64_t megabits) {
    const auto size = static_cast<std::uint32_t>(megabits << 17);
    return {.page_size = 128, .sector_size = 65536, .sector_count = size / 65536, .size = size, .start_address = 0};
}

// A full-size image verified, the longest an update takes. The parts below 1 Gbit are erased at once and
// count the minute the service waits for that; the larger ones sector by sector.
TEST(FlashWorkTime, AFullSizeUpdateWithVerifyTakesTheREADMEsTimesOnEachPart) {
    struct Case {
        std::uint64_t megabits;
        milliseconds erase;
        milliseconds write;
        milliseconds read_back;
        milliseconds total;
    };
    const Case cases[] = {
        {128, 60'000ms, 196'608ms, 131'072ms, 387'680ms},
        {256, 60'000ms, 393'216ms, 262'144ms, 715'360ms},
        {512, 60'000ms, 786'432ms, 524'288ms, 1'370'720ms},
        {1024, 1'435'648ms, 1'572'864ms, 1'048'576ms, 4'057'088ms},
        {2048, 2'871'296ms, 3'145'728ms, 2'097'152ms, 8'114'176ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.megabits);
        const FlashInfo flash = part(c.megabits);
        const FlashWorkTime time =
            flash_work_time({.flash = flash, .image_bytes = flash.size, .erase_and_write = true, .read_back = true});
        EXPECT_EQ(time.erase, c.erase);
        EXPECT_EQ(time.write, c.write);
        EXPECT_EQ(time.read_back, c.read_back);
        EXPECT_EQ(time.total(), c.total);
    }
}

// An update erases the whole flash whatever the image's size; it writes and reads back only the image's
// chunks, a partial one included; a compare only reads them back.
TEST(FlashWorkTime, TheEraseIsTheWholeFlashsAndTheWriteAndReadBackTheImagesChunks) {
    const FlashInfo flash = part(1024);
    const FlashWorkTime update =
        flash_work_time({.flash = flash, .image_bytes = 5000, .erase_and_write = true, .read_back = false});
    EXPECT_EQ(update.erase, 1'435'648ms);
    EXPECT_EQ(update.write, 40 * 1500us);
    EXPECT_EQ(update.read_back, 0ms);

    const FlashWorkTime compare = flash_work_time({.flash = flash, .image_bytes = 5000, .read_back = true});
    EXPECT_EQ(compare.erase, 0ms);
    EXPECT_EQ(compare.write, 0ms);
    EXPECT_EQ(compare.read_back, 40ms);
}

}  // namespace
}  // namespace vq::hal
