// FPGA updates through the card's hardware object, end to end on the emulated card's QSPI flash and
// BMC: the image lands in the flash image asked for, verifies, and a reset boots it.

#include "service/hal/velna_hal.hpp"

#include "service/hal/bitfile_error.hpp"
#include "tests/hal/velna_hal_fixture.hpp"
#include "tests/support/bitfile_writer.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vq {
namespace {

using emu::BmcReboot;
using emu::FlashImage;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr std::size_t bitstream_size = 5000;

class VelnaHalFpgaTest : public testing::VelnaHalTest {
protected:
    void SetUp() override {
        VelnaHalTest::SetUp();
        // A whole-chip erase is polled once a millisecond; a short one keeps the tests quick.
        emu::N25qFlash::Timings timings;
        timings.bulk_erase = 20ms;
        flash().set_timings(timings);
        // The design that runs now: "VQ-1".
        card->registers().poke(0x000, 0x2D31);
        card->registers().poke(0x004, 0x5651);
    }
    void TearDown() override {
        EXPECT_THAT(card->qspi().faults(), IsEmpty());
        EXPECT_THAT(flash().faults(), IsEmpty());
        EXPECT_THAT(card->bmc().faults(), IsEmpty());
        VelnaHalTest::TearDown();
    }

    emu::N25qFlash& flash() { return card->qspi().flash(); }
};

TEST_F(VelnaHalFpgaTest, AnUpdateWritesTheImageItNamesAndAResetBootsIt) {
    struct Case {
        std::string name;
        FlashType type;
        bool verify;
        FlashImage target;
        std::string reset_option;
    };
    const std::vector<Case> cases{
        {"primary, verified", FlashType::Primary, true, FlashImage::Primary, ""},
        {"failsafe, verified", FlashType::Failsafe, true, FlashImage::Failsafe, "--failsafe"},
        // Any value but the primary's means the failsafe image.
        {"unknown type, unverified", static_cast<FlashType>(7), false, FlashImage::Failsafe, "--failsafe"},
    };
    unsigned seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++seed;
        const FlashImage other = c.target == FlashImage::Primary ? FlashImage::Failsafe : FlashImage::Primary;
        const auto kept = flash().contents(other, 0, bitstream_size);
        const auto image = testing::bitfile(bitstream_size, seed);
        testing::LogCapture log(spdlog::level::trace);

        hal->update_fpga("VQ-2", image, c.type, c.verify);

        EXPECT_EQ(flash().contents(c.target, 0, bitstream_size), testing::bitstream(bitstream_size, seed));
        EXPECT_EQ(flash().contents(other, 0, bitstream_size), kept);
        const auto info = log.lines_at("info");
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(info.front(), "Updating FPGA from \"VQ-1\" to \"VQ-2\"");
        EXPECT_EQ(info.back(), "FPGA flash completed, please reset the velna with the command: velna reset-card " +
                                   c.reset_option);
        const auto debug = log.lines_at("debug");
        ASSERT_FALSE(debug.empty());
        EXPECT_EQ(debug.front(), "Waiting for flash programmer mutex");
        EXPECT_THAT(debug, Contains(MatchesRegex("Flashing took: [0-9.e+-]+s")));
        if (c.verify) {
            EXPECT_THAT(info, Contains("Verifying flash"));
            EXPECT_THAT(debug, Contains(MatchesRegex("Verification took: [0-9.e+-]+s")));
        } else {
            EXPECT_THAT(info, Not(Contains("Verifying flash")));
        }
    }

    // The delay goes to the BMC in milliseconds, rounded down to a multiple of 4, with the image in
    // bit 0; the image is selected first.
    hal->reset_fpga(1003);
    hal->reset_fpga_failsafe(1000);
    EXPECT_THAT(card->bmc().reboots(),
                ElementsAre(BmcReboot{1000, FlashImage::Primary}, BmcReboot{1001, FlashImage::Failsafe}));
}

TEST_F(VelnaHalFpgaTest, AFlashThatDiffersFailsVerification) {
    const auto image = testing::bitfile(bitstream_size, 3);
    hal->update_fpga("VQ-2", image, FlashType::Primary, false);
    hal->verify_fpga(image, FlashType::Primary);

    const std::vector<std::byte> spoiled{std::byte{0x00}};
    flash().write_contents(FlashImage::Primary, 300, spoiled);
    try {
        hal->verify_fpga(image, FlashType::Primary);
        ADD_FAILURE() << "verified";
    } catch (const BitfileError& error) {
        EXPECT_STREQ(error.what(), "Verification failed at address 0x0000012C");
    }
    // The other image was never written: it does not hold this one.
    EXPECT_THROW(hal->verify_fpga(image, FlashType::Failsafe), BitfileError);
}

TEST_F(VelnaHalFpgaTest, ARefusedImageLeavesTheFlashAndLetsTheNextUpdateRun) {
    const auto good = testing::bitfile(bitstream_size, 4);
    hal->update_fpga("VQ-2", good, FlashType::Primary, false);

    testing::BitfileHeader header;
    header.part_key = 'x';
    testing::LogCapture log(spdlog::level::trace);
    EXPECT_THROW(hal->update_fpga("VQ-3", testing::bitfile(bitstream_size, 5, header), FlashType::Primary, true),
                 BitfileHeaderError);
    EXPECT_THAT(log.lines_at("info"), Not(Contains(MatchesRegex("FPGA flash completed.*"))));
    EXPECT_EQ(flash().contents(FlashImage::Primary, 0, bitstream_size), testing::bitstream(bitstream_size, 4));

    // The programmer's mutex was released on the way out.
    hal->update_fpga("VQ-3", good, FlashType::Primary, true);
}

}  // namespace
}  // namespace vq
