#include "emu/n25q_flash.hpp"

#include "emu/card_settings.hpp"
#include "emu/emulated_card.hpp"

#include "service/hal/clock.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vq {
namespace {

using emu::FlashImage;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The flash on its own bus, for what the driver does not use.
class N25qFlashTest : public testing::EmulatedCardTest {
protected:
    emu::N25qFlash& flash() { return card->qspi().flash(); }

    std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& out) {
        std::vector<std::uint8_t> in;
        flash().select();
        for (const std::uint8_t byte : out) in.push_back(flash().exchange(byte));
        flash().deselect();
        return in;
    }
};

TEST_F(N25qFlashTest, ASubsectorEraseRunsForItsTimeWithTheFlagStatusShowingIt) {
    const std::vector<std::byte> zeros(16, std::byte{0});
    flash().write_contents(FlashImage::Primary, 0x3000, zeros);
    flash().write_contents(FlashImage::Primary, 0x4000, zeros);

    frame({0x06});
    EXPECT_EQ(frame({0x05, 0, 0})[2], 0x02);  // write enable latch
    frame({0x20, 0x00, 0x3F, 0xFF});          // any address in the subsector
    EXPECT_EQ(frame({0x05, 0})[1], 0x03);     // writing
    EXPECT_EQ(frame({0x70, 0})[1], 0x00);     // controller busy
    frame({0x06});                            // ignored while busy
    EXPECT_THAT(flash().faults(), ElementsAre("command 0x06 while busy"));

    emu::Emulator::instance().advance_time(emu::N25qFlash::Timings{}.subsector_erase);
    EXPECT_EQ(frame({0x05, 0})[1], 0x00);  // done, and the latch is gone with it
    EXPECT_EQ(frame({0x70, 0})[1], 0x80);
    EXPECT_EQ(flash().contents(FlashImage::Primary, 0x3000, 16), std::vector<std::byte>(16, std::byte{0xFF}));
    EXPECT_EQ(flash().contents(FlashImage::Primary, 0x4000, 16), zeros);
}

TEST_F(N25qFlashTest, WritesWithoutWriteEnableAreIgnored) {
    frame({0x32, 0x00, 0x00, 0x00, 0x12});
    frame({0xC7});
    frame({0xC5, 0x01});
    EXPECT_EQ(flash().contents(FlashImage::Primary, 0, 1), std::vector<std::byte>{std::byte{0xFF}});
    EXPECT_EQ(flash().extended_address(), 0);
    EXPECT_THAT(flash().faults(), ElementsAre("command 0x32 without write enable", "command 0xC7 without write enable",
                                              "command 0xC5 without write enable"));
}

TEST_F(N25qFlashTest, AProgramWrapsInsideItsPage) {
    frame({0x06});
    frame({0x02, 0x00, 0x00, 0xFF, 0x11, 0x22});
    EXPECT_EQ(flash().contents(FlashImage::Primary, 0xFF, 1), std::vector<std::byte>{std::byte{0x11}});
    EXPECT_EQ(flash().contents(FlashImage::Primary, 0x00, 1), std::vector<std::byte>{std::byte{0x22}});
    EXPECT_EQ(flash().contents(FlashImage::Primary, 0x100, 1), std::vector<std::byte>{std::byte{0xFF}});
    EXPECT_THAT(flash().faults(), ElementsAre("program at 0xff wraps in its page"));
}

// A test's hold on the card, named in its settings: an erase goes on past its time while the file exists
// beside the card file, and ends once it is gone; a program is never held.
TEST_F(N25qFlashTest, AnEraseGoesOnWhileTheHoldFileOfTheCardSettingsExists) {
    emu::CardSettings::parse("flash_erase_hold_file erase.hold\n").apply_to(*card);
    const std::filesystem::path hold = node.parent_path() / "erase.hold";
    std::ofstream(hold).close();

    frame({0x06});
    frame({0x02, 0x00, 0x00, 0x00, 0x11});
    emu::Emulator::instance().advance_time(emu::N25qFlash::Timings{}.page_program);
    EXPECT_EQ(frame({0x05, 0})[1], 0x00);  // the program is done

    frame({0x06});
    frame({0xC7});
    emu::Emulator::instance().advance_time(emu::N25qFlash::Timings{}.bulk_erase * 100);
    EXPECT_EQ(frame({0x05, 0})[1], 0x03);  // still erasing
    EXPECT_EQ(frame({0x70, 0})[1], 0x00);
    std::filesystem::remove(hold);
    EXPECT_EQ(frame({0x05, 0})[1], 0x00);
    EXPECT_EQ(frame({0x70, 0})[1], 0x80);
    EXPECT_THAT(flash().faults(), IsEmpty());
}

// A card's settings name its flash part: the part answers the identification of its size, keeps what both
// images held below the smaller of the two sizes and is erased beyond, and the card file keeps the part.
TEST_F(N25qFlashTest, TheFlashSizeSettingGivesTheCardThatPartForGood) {
    const std::vector<std::byte> low(16, std::byte{0x5A});
    const std::vector<std::byte> high(16, std::byte{0x3C});
    const std::uint64_t past_16_mib = 60ull << 20;
    flash().write_contents(FlashImage::Primary, 0, low);
    flash().write_contents(FlashImage::Primary, past_16_mib, high);
    flash().write_contents(FlashImage::Failsafe, 0x100, high);
    const std::vector<std::byte> erased(16, std::byte{0xFF});

    emu::CardSettings::parse("flash_size_mbit 128\n").apply_to(*card);
    EXPECT_THAT(frame({0x9F, 0, 0, 0}), ElementsAre(0xFF, 0x20, 0xBA, 0x18));
    EXPECT_EQ(flash().size(), 16u << 20);
    EXPECT_EQ(flash().contents(FlashImage::Primary, 0, 16), low);
    EXPECT_EQ(flash().contents(FlashImage::Failsafe, 0x100, 16), high);

    emu::CardSettings::parse("flash_size_mbit 2048\n").apply_to(*card);
    EXPECT_THAT(frame({0x9F, 0, 0, 0}), ElementsAre(0xFF, 0x20, 0xBA, 0x22));
    EXPECT_EQ(flash().size(), 256u << 20);
    EXPECT_EQ(flash().contents(FlashImage::Primary, 0, 16), low);
    EXPECT_EQ(flash().contents(FlashImage::Primary, past_16_mib, 16), erased) << "left by the larger part before";
    EXPECT_EQ(flash().contents(FlashImage::Failsafe, (256u << 20) - 16, 16), erased);

    // Without the line, the card keeps its part.
    EXPECT_EQ(emu::EmulatedCard::open(node)->qspi().flash().size(), 256u << 20);
    EXPECT_THAT(flash().faults(), IsEmpty());
}

// A part made smaller and then larger again keeps only what lies below the smaller of the two sizes: above
// it, up to the end of the larger part, every byte of both images reads erased, whatever the larger image
// held there before.
TEST_F(N25qFlashTest, APartMadeSmallerAndLargerAgainReadsErasedAboveTheSmallerSize) {
    const std::uint64_t large = 256u << 20;
    const std::uint64_t small = 128u << 20;
    const std::uint64_t mebibyte = 1u << 20;
    emu::CardSettings::parse("flash_size_mbit 2048\n").apply_to(*card);
    // A stamp at the start of every mebibyte and at the very end of the part, in both images: an erase
    // that leaves any mebibyte of the range leaves a stamp.
    const std::vector<std::byte> stamp(16, std::byte{0x3C});
    for (const FlashImage image : {FlashImage::Primary, FlashImage::Failsafe}) {
        for (std::uint64_t address = 0; address < large; address += mebibyte) {
            flash().write_contents(image, address, stamp);
        }
        flash().write_contents(image, large - stamp.size(), stamp);
    }

    emu::CardSettings::parse("flash_size_mbit 1024\n").apply_to(*card);
    ASSERT_EQ(flash().size(), small);
    emu::CardSettings::parse("flash_size_mbit 2048\n").apply_to(*card);
    ASSERT_EQ(flash().size(), large);
    const std::vector<std::byte> erased(mebibyte, std::byte{0xFF});
    for (const FlashImage image : {FlashImage::Primary, FlashImage::Failsafe}) {
        SCOPED_TRACE(image == FlashImage::Primary ? "primary" : "failsafe");
        EXPECT_EQ(flash().contents(image, small - mebibyte, stamp.size()), stamp) << "below the smaller size";
        std::vector<std::string> unerased;  // the mebibytes with a byte that is not erased
        for (std::uint64_t address = small; address < large; address += mebibyte) {
            const std::vector<std::byte> bytes = flash().contents(image, address, mebibyte);
            if (std::memcmp(bytes.data(), erased.data(), mebibyte) != 0) {
                unerased.push_back(fmt::format("{:#x}", address));
            }
        }
        EXPECT_THAT(unerased, IsEmpty());
    }
}

}  // namespace
}  // namespace vq
