#include "service/hal/flash/flash_programmer.hpp"

#include "service/hal/accessors/open_device.hpp"
#include "service/hal/bitfile_error.hpp"
#include "service/hal/bmc.hpp"
#include "service/hal/card_factory.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/hal/qspi.hpp"
#include "tests/support/bitfile_writer.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vq {
namespace {

using emu::FlashImage;
using hal::FlashProgrammer;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t flash_size = 16ull << 20;

// A page program the flash received: its address and how many bytes it carried.
using Program = std::pair<std::uint32_t, std::size_t>;

emu::FactorySettings small_flash() {
    emu::FactorySettings settings;
    settings.qspi_flash_size = flash_size;
    return settings;
}

FlashImage image_of(bool primary) { return primary ? FlashImage::Primary : FlashImage::Failsafe; }

// One card's service side: the register port on a descriptor of the card's node, the BMC, the QSPI
// driver and the programmer over them, built as the card's hardware object builds them.
struct CardSide {
    explicit CardSide(int descriptor)
        : fd(descriptor),
          registers(hal::make_registers_accessor(fd)),
          bmc(*registers),
          qspi(*registers),
          programmer(bmc, qspi) {}
    ~CardSide() { hal::driver_calls().close(fd); }

    int fd;
    std::unique_ptr<registers::Accessor> registers;
    hal::bmc::BMC bmc;
    hal::qspi::QSPI qspi;
    FlashProgrammer programmer;
};

class FlashProgrammerTest : public testing::EmulatedCardTest {
protected:
    void SetUp() override {
        EmulatedCardTest::SetUp();
        // The smallest part keeps whole-flash comparisons cheap. The card is made again at the same
        // path, so the file, and the fixture's descriptor on it, stay the same.
        card = &emu::Emulator::instance().create_card(node, small_flash());
        // A whole-chip erase is polled once a millisecond; a shorter one keeps the tests quick.
        emu::N25qFlash::Timings timings;
        timings.bulk_erase = 20ms;
        card->qspi().flash().set_timings(timings);
        side = std::make_unique<CardSide>(open_node());
    }

    void TearDown() override {
        EXPECT_THAT(card->qspi().faults(), IsEmpty());
        EXPECT_THAT(card->qspi().flash().faults(), IsEmpty());
        EXPECT_THAT(card->bmc().faults(), IsEmpty());
        side.reset();
        EmulatedCardTest::TearDown();
    }

    emu::N25qFlash& flash() { return card->qspi().flash(); }
    std::vector<std::byte> contents(FlashImage image, std::uint64_t length = flash_size) {
        return flash().contents(image, 0, length);
    }

    // The (address, length) of every page program the flash received, in order.
    std::vector<Program> programs() {
        std::vector<Program> seen;
        for (const auto& frame : flash().frames()) {
            if (frame.size() < 4 || frame[0] != 0x32) continue;
            seen.emplace_back((frame[1] << 16) | (frame[2] << 8) | frame[3], frame.size() - 4);  // 3-byte address
        }
        return seen;
    }

    bool erased_anything() {
        return std::ranges::any_of(flash().frames(), [](const auto& frame) {
            return !frame.empty() && (frame[0] == 0xC7 || frame[0] == 0xD8 || frame[0] == 0x20);
        });
    }

    FlashProgrammer& programmer() { return side->programmer; }

    std::unique_ptr<CardSide> side;
};

TEST_F(FlashProgrammerTest, AnImageProgrammedIntoEitherFlashReadsBackAndVerifies) {
    for (const bool primary : {true, false}) {
        SCOPED_TRACE(primary ? "primary" : "failsafe");
        const FlashImage target = image_of(primary);
        const FlashImage other = image_of(!primary);
        // Both flash images hold something already: the target's is replaced, the other stays.
        flash().write_contents(target, 0, testing::bitstream(4096, 7));
        flash().write_contents(other, 0, testing::bitstream(4096, 8));
        const auto other_before = contents(other);
        flash().clear_frames();

        const auto image = testing::bitfile(1000, primary ? 1 : 2);
        const std::vector<std::byte> bitstream(image.begin() + static_cast<std::ptrdiff_t>(testing::bitstream_offset()), image.end());
        programmer().program(image, primary);

        EXPECT_EQ(card->bmc().selected_image(), target);
        EXPECT_EQ(contents(target, 1000), bitstream);  // the bitstream only, from address 0
        EXPECT_EQ(flash().contents(target, 1000, 4096),
                  std::vector<std::byte>(4096, std::byte{0xFF}));  // the old image is gone
        EXPECT_EQ(contents(other), other_before);
        // One program per 128-byte chunk, the last one short.
        EXPECT_THAT(programs(), ElementsAre(Program{0, 128}, Program{128, 128}, Program{256, 128}, Program{384, 128},
                                            Program{512, 128}, Program{640, 128}, Program{768, 128},
                                            Program{896, 104}));

        EXPECT_NO_THROW(programmer().verify(image, primary));
    }
}

TEST_F(FlashProgrammerTest, AFlippedBitFailsVerificationAtItsAddress) {
    const auto image = testing::bitfile(1000);
    programmer().program(image, false);
    for (const std::uint64_t address : {300u, 700u}) {
        auto byte = flash().contents(FlashImage::Failsafe, address, 1);
        byte[0] ^= std::byte{0x10};
        flash().write_contents(FlashImage::Failsafe, address, byte);
    }
    const auto expected = std::to_integer<unsigned>(image[testing::bitstream_offset() + 300]);
    testing::LogCapture log(spdlog::level::trace);

    try {
        programmer().verify(image, false);
        ADD_FAILURE() << "verified";
    } catch (const BitfileError& error) {
        EXPECT_EQ(error.what(), std::string("Verification failed at address 0x0000012C"));
    }
    // Only the first difference is reported.
    EXPECT_THAT(log.lines_at("error"),
                ElementsAre(fmt::format("Verification mismatch at offset 0x0000012C. Expected: 0x{:02X}, "
                                        "Found: 0x{:02X}",
                                        expected, expected ^ 0x10)));
    // The primary image was never written: it does not verify either.
    EXPECT_THROW(programmer().verify(image, true), BitfileError);
}

TEST_F(FlashProgrammerTest, AnImageThatCannotBeWrittenIsRefusedAndLeavesTheFlashAsItWas) {
    struct Case {
        const char* name;
        std::vector<std::byte> image;
        std::string message;
        bool header_error;
    };
    const std::size_t data = testing::bitstream_offset();
    const auto spoiled = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        auto image = testing::bitfile(1000);
        for (const std::uint8_t b : bytes) image[data + at++] = std::byte{b};
        return image;
    };
    auto truncated_header = testing::bitfile(1000);
    truncated_header.resize(data - 20);
    // A header that declares one bitstream length, followed by a bitstream of another.
    const auto declaring = [](std::uint32_t declared, std::size_t present) {
        auto image = testing::bitfile_header({}, declared);
        const auto bitstream = testing::bitstream(present);
        image.insert(image.end(), bitstream.begin(), bitstream.end());
        return image;
    };
    std::vector<Case> cases = {
        {"a wrong sync word", spoiled(80, {0x00, 0x00, 0x00, 0xBB}),
         "Could not find sync word 0xAA995566, instead found 000000bb", false},
        {"padding with a cleared bit", spoiled(10, {0xFE}),
         "Invalid FPGA image. The bit stream should start with 32 x 0xFF", false},
        {"a truncated header", truncated_header, "Xilinx bit file header field data unexpected EOF", true},
        {"a bare bitstream", testing::bitstream(1000), "Xilinx bit file header field invalid: length != 9", true},
        {"a header with no data", testing::bitfile(0), "Data is too small to contain a valid FPGA image", false},
        {"a bitstream cut before its sync word ends", testing::bitfile(83),
         "Data is too small to contain a valid FPGA image", false},
        {"an image one byte larger than the flash", testing::bitfile(flash_size + 1),
         "The bit stream of 16777217 bytes does not fit in the flash of 16777216 bytes", false},
        // An interrupted download: everything the FPGA needs to start reading is there, the rest is not.
        {"a bitstream cut short of its declared length", declaring(100'000, 4096),
         "The bit stream holds 4096 bytes, but the file's header declares 100000 bytes", false},
        {"a declared length beyond any flash", declaring(0xFFFFFFFF, 4096),
         "The bit stream holds 4096 bytes, but the file's header declares 4294967295 bytes", false},
        {"a byte beyond the declared length", declaring(1000, 1001),
         "The bit stream holds 1001 bytes, but the file's header declares 1000 bytes", false},
    };

    flash().write_contents(FlashImage::Primary, 0, testing::bitstream(1 << 20, 3));
    flash().write_contents(FlashImage::Failsafe, 0, testing::bitstream(1 << 20, 4));
    const auto primary_before = contents(FlashImage::Primary);
    const auto failsafe_before = contents(FlashImage::Failsafe);

    for (const Case& c : cases) {
        for (const bool primary : {true, false}) {
            for (const bool programming : {true, false}) {
                SCOPED_TRACE(fmt::format("{}, {} into {}", c.name, programming ? "program" : "verify",
                                         primary ? "primary" : "failsafe"));
                flash().clear_frames();
                try {
                    if (programming) {
                        programmer().program(c.image, primary);
                    } else {
                        programmer().verify(c.image, primary);
                    }
                    ADD_FAILURE() << "accepted";
                } catch (const BitfileError& error) {
                    EXPECT_EQ(error.what(), c.message);
                    EXPECT_EQ(dynamic_cast<const BitfileHeaderError*>(&error) != nullptr, c.header_error);
                }
                EXPECT_FALSE(erased_anything());
                EXPECT_THAT(programs(), IsEmpty());
            }
        }
    }
    EXPECT_EQ(contents(FlashImage::Primary), primary_before);
    EXPECT_EQ(contents(FlashImage::Failsafe), failsafe_before);
}

// The bound is the flash itself: a bitstream of exactly its size is taken and written from address 0.
// Writing all 16 MiB through the emulated registers would take minutes, so a register request fails
// once a few pages are in: what matters is that the image got past the checks, which refuse before
// anything is erased.
TEST_F(FlashProgrammerTest, AnImageWhoseBitstreamFillsTheFlashExactlyIsAccepted) {
    const auto image = testing::bitfile(flash_size, 5);
    ASSERT_EQ(image.size() - testing::bitstream_offset(), flash_size);
    card->registers().fail_request(20'000);
    try {
        programmer().program(image, true);
        ADD_FAILURE() << "the injected register failure did not stop the programming";
    } catch (const BitfileError& error) {
        ADD_FAILURE() << "refused: " << error.what();
    } catch (const std::exception&) {
    }
    card->registers().clear_faults();
    EXPECT_TRUE(erased_anything());
    const auto written = programs();
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[0], (Program{0, 128}));
    EXPECT_EQ(written[1], (Program{128, 128}));
}

TEST_F(FlashProgrammerTest, ResetSelectsTheImageAndRebootsWithTheDelayInTheWord) {
    struct Case {
        std::uint32_t delay;
        bool primary;
        std::uint32_t word;
    };
    for (const Case c : {Case{1000, false, 1001}, Case{1003, true, 1000}, Case{2, false, 1}}) {
        SCOPED_TRACE(c.delay);
        // Something left the extended address elsewhere; the FPGA reads its image from address 0.
        side->qspi.execute_command(hal::qspi::MicronCommands::WriteExtendedAddressRegister, 1);
        card->bmc().clear_commands();
        const auto reboots = card->bmc().reboots().size();

        programmer().reset_fpga(c.delay, c.primary);

        EXPECT_EQ(flash().extended_address(), 0);
        ASSERT_EQ(card->bmc().reboots().size(), reboots + 1);
        EXPECT_EQ(card->bmc().reboots().back(), (emu::BmcReboot{c.word, image_of(c.primary)}));
    }
}

TEST_F(FlashProgrammerTest, EachProgrammerTracksItsOwnProgress) {
    // A second card, so that two cards' programmers are at work at once.
    const auto other_node = folder.path() / "velna1";
    emu::Emulator::instance().create_card(other_node, small_flash());
    {
        CardSide other(hal::open_device_node(other_node));
        testing::LogCapture log(spdlog::level::trace);

        programmer().begin_progress(1000);
        other.programmer.begin_progress(4000);
        programmer().update_progress(false, 500);
        programmer().update_progress(false, 509);  // still 50%: not logged again
        other.programmer.update_progress(false, 1000);
        programmer().update_progress(true, 509);  // completion is always logged

        EXPECT_THAT(log.lines_at("trace"),
                    ElementsAre("Starting to process flash of size: 1000", "Starting to process flash of size: 4000",
                                "Processing flash: 50% (500/1000) ", "Processing flash: 25% (1000/4000) ",
                                "Processing flash: 50% (509/1000) Completed!"));
    }
    emu::Emulator::instance().remove_card(other_node);
}

TEST_F(FlashProgrammerTest, ProgrammingLogsItsStepsAndProgress) {
    const auto image = testing::bitfile(1000);
    testing::LogCapture log(spdlog::level::trace);
    programmer().program(image, true);

    EXPECT_THAT(log.lines_at("info"), ElementsAre("Validating FPGA image format...", "Erasing flash...",
                                                  "Writing image from file to flash",
                                                  "Image written to flash successfully"));
    const auto trace = log.lines_at("trace");
    const auto progress = std::ranges::find(trace, "Starting to process flash of size: 1114");
    ASSERT_NE(progress, trace.end());
    // The total counts the header; the bytes written do not.
    EXPECT_THAT(std::vector(progress + 1, trace.end()),
                ElementsAre("Processing flash: 11% (128/1114) ", "Processing flash: 22% (256/1114) ",
                            "Processing flash: 34% (384/1114) ", "Processing flash: 45% (512/1114) ",
                            "Processing flash: 57% (640/1114) ", "Processing flash: 68% (768/1114) ",
                            "Processing flash: 80% (896/1114) ", "Processing flash: 89% (1000/1114) ",
                            "Processing flash: 89% (1000/1114) Completed!"));
}

}  // namespace
}  // namespace vq
