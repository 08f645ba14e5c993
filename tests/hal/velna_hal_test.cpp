/*
 * These tests run the HAL against an emulated card and judge it by what it returns, throws, logs
 * and does to the hardware. A typical test puts state into the emulated BMC, the register block or
 * a QSFP module, calls the HAL, then reads the model back. The card and the HAL built on it come
 * from the fixture, so a test about construction must prepare the card first and then build the
 * HAL anew. Where order matters, the recorded register accesses and sleeps are compared as one
 * exact sequence.
 */
#include "service/hal/velna_hal.hpp"

#include "service/hal/accessors/register_error.hpp"
#include "service/hal/bmc_error.hpp"
#include "service/hal/card_factory.hpp"
#include "service/hal/i2c_error.hpp"
#include "tests/hal/velna_hal_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string text_of(const emu::BmcModel::MacAddress& address) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", address[0], address[1], address[2], address[3],
                       address[4], address[5]);
}

// std::byte takes no implicit conversion from an integer, hence the cast for each element. Values
// above 0xFF would lose their upper bits.
std::vector<std::byte> bytes(std::initializer_list<unsigned> values) {
    std::vector<std::byte> result;
    for (const unsigned value : values) result.push_back(static_cast<std::byte>(value));
    return result;
}

using VelnaHalTest = testing::VelnaHalTest;

TEST_F(VelnaHalTest, ReadsTheCardsIdentityThroughTheBmc) {
    auto& bmc = card->bmc();
    const auto first = bmc.mac_address(0);
    EXPECT_EQ(hal->get_serial(), fmt::format("VELNA-{:02x}{:02x}{:02x}", first[3], first[4], first[5]));
    // The regex must match the whole string, so a byte such as 0x0a has to keep its leading zero
    // to make six digits.
    EXPECT_THAT(hal->get_serial(), ::testing::MatchesRegex("VELNA-[0-9a-f]{6}"));

    const auto addresses = hal->get_mac_addresses();
    for (unsigned index = 0; index < addresses.size(); ++index) {
        EXPECT_EQ(addresses[index], text_of(bmc.mac_address(index))) << "MAC " << index;
        EXPECT_EQ(hal->get_mac_address(index), addresses[index]);
    }

    // Two different bytes show a swapped order, which would read 0xb0a. The version is printed
    // without padding, unlike the serial: 0x0A0B gives 0xa0b.
    bmc.set_pll_version(0x0A0B);
    EXPECT_EQ(hal->get_pll_version(), "0xa0b");
    EXPECT_EQ(hal->get_pcb_version(), fmt::format("0x{:x}", bmc.pcb_version()));
    EXPECT_THAT(bmc.faults(), IsEmpty());
}

TEST_F(VelnaHalTest, TheSerialNeedsAnAddressOfTheCardMakersBlock) {
    struct Case {
        std::vector<std::byte> first_mac;
        std::string serial;  // empty: refused
    };
    // An address is accepted when it starts with 00 21 B2, and its last three bytes become the
    // serial. Each refused row changes just one of the leading bytes: the third, the first, then
    // the second.
    const std::vector<Case> cases{
        {bytes({0x00, 0x21, 0xB2, 0x0A, 0x0B, 0x0C}), "VELNA-0a0b0c"},
        {bytes({0x00, 0x21, 0xB2, 0xF0, 0x00, 0xFF}), "VELNA-f000ff"},
        {bytes({0x00, 0x21, 0xB3, 0x0A, 0x0B, 0x0C}), ""},
        {bytes({0x01, 0x21, 0xB2, 0x0A, 0x0B, 0x0C}), ""},
        {bytes({0x00, 0x20, 0xB2, 0x0A, 0x0B, 0x0C}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial.empty() ? "refused" : c.serial);
        // The same HAL object serves all rows, so the serial has to follow the address now on the
        // card, not one remembered from an earlier call.
        card->bmc().write_board_info(0, c.first_mac);
        // A new capture for each row keeps the lines of earlier rows out of the exact comparisons
        // below.
        testing::LogCapture log(spdlog::level::trace);
        if (!c.serial.empty()) {
            EXPECT_EQ(hal->get_serial(), c.serial);
            EXPECT_THAT(log.lines_at("trace"), ElementsAre("Found serial: " + c.serial));
            continue;
        }
        try {
            hal->get_serial();
            ADD_FAILURE() << "no error";
        } catch (const BMCError& error) {
            EXPECT_STREQ(error.what(), "Invalid MAC OUI");
            EXPECT_EQ(error.get_error_title(), "BMC Error");
            EXPECT_EQ(error.get_status(), 500);
        }
        EXPECT_THAT(log.lines_at("error"), ElementsAre("MAC address is not using a Vidoridada OUI."));
    }
}

TEST_F(VelnaHalTest, TheBitfileVersionIsTheNonZeroBytesOfItsRegisterMostSignificantFirst) {
    struct Case {
        std::uint32_t word0;
        std::uint32_t word1;
        std::string text;
    };
    // The word at 0x004 is the more significant half: 0x56512D31 gives "VQ-1" and 0x2D322E33 gives
    // "-2.3". Zero bytes are dropped wherever they stand, so 31 00 32 00 followed by 00 33 00 34
    // reads "1234", and an all-zero register gives an empty text.
    const std::vector<Case> cases{
        {0x00003132, 0x00000000, "12"},
        {0x00330034, 0x31003200, "1234"},
        {0x00000000, 0x00000000, ""},
        {0x2D322E33, 0x56512D31, "VQ-1-2.3"},
    };
    for (const auto& c : cases) {
        card->registers().poke(0x000, c.word0);
        card->registers().poke(0x004, c.word1);
        EXPECT_EQ(hal->get_bitfile_version(), c.text);
    }
}

TEST_F(VelnaHalTest, ConstructionPutsBothModulesIntoTheirInitialState) {
    // Modules left by an earlier run with every setting the other way, one of them on page 03h.
    for (unsigned cage = 0; cage < 2; ++cage) {
        auto& module = card->qsfp_module(cage);
        module.poke(0, 98, 0x00);
        module.poke(3, 240, 0x00);
        module.poke(3, 234, 0x00);
        module.poke(3, 235, 0x00);
        module.poke(3, 238, 0x00);
        module.poke(3, 239, 0x00);
        module.poke(0, 93, 0x00);
        module.poke(0, 86, 0x0F);
    }
    // Bytes from 128 up depend on the page selected in byte 127, so construction cannot assume
    // page 00h. It must also leave that page selected, as checked below.
    card->qsfp_module(1).poke(0, 127, 0x03);

    testing::LogCapture log(spdlog::level::trace);
    rebuild();

    for (unsigned cage = 0; cage < 2; ++cage) {
        SCOPED_TRACE(cage);
        const auto& module = card->qsfp_module(cage);
        EXPECT_EQ(module.peek(0, 98), 0x00);   // CDR off
        EXPECT_EQ(module.peek(3, 240), 0xFF);  // squelch disabled on every lane
        EXPECT_EQ(module.peek(3, 234), 0x77);  // equalisation code 7, two lanes a byte
        EXPECT_EQ(module.peek(3, 235), 0x77);
        EXPECT_EQ(module.peek(3, 238), 0x22);  // output amplitude code 2
        EXPECT_EQ(module.peek(3, 239), 0x22);
        EXPECT_EQ(module.peek(0, 93), 0x01);  // low-power mode overridden
        EXPECT_EQ(module.peek(0, 86), 0x00);  // every transmitter on
        EXPECT_EQ(module.selected_page(), 0x00);
    }
    EXPECT_THAT(log.lines_at("trace"), ::testing::Contains("Setting initial QSFP state"));
}

TEST_F(VelnaHalTest, AModuleThatDoesNotAnswerEndsTheConstructionAndReleasesTheDescriptor) {
    hal.reset();
    card->qsfp_module(1).set_present(false);
    // The descriptor belongs to the HAL from the call on, even when construction throws, so the
    // test does not close it.
    const int descriptor = open_node();

    EXPECT_THROW(make_velna_hal(descriptor), I2CError);
    errno = 0;
    // F_GETFD fails with EBADF on a closed descriptor. Nothing may be opened before this check, as
    // the system could hand out the same number again.
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(VelnaHalTest, AFailingWriteEndsTheResetWithTheEarlierWritesDone) {
    card->registers().fail_offset(0x660);
    EXPECT_THROW(hal->sw_reset(), RegisterError);
    // The refused write to 0x660 ends the sequence, and nothing undoes or repeats the steps before
    // it.
    EXPECT_THAT(describe(events()), ElementsAre("write 0x8 = 0x6", "sleep 100000us", "write 0x8 = 0x0"));
}

TEST_F(VelnaHalTest, RawRegisterAccessGoesStraightToTheBlock) {
    hal->write_register(0x500, {1, 2, 3});
    EXPECT_THAT(hal->read_register(0x500, 3), ElementsAre(1u, 2u, 3u));
    // A count of zero returns an empty list without touching a register: the events below hold
    // just the three reads of the call before.
    EXPECT_THAT(hal->read_register(0x500, 0), IsEmpty());
    EXPECT_THAT(describe(events()), ElementsAre("write 0x500 = 0x1", "write 0x504 = 0x2", "write 0x508 = 0x3",
                                                "read 0x500 = 0x1", "read 0x504 = 0x2", "read 0x508 = 0x3"));
}

TEST_F(VelnaHalTest, ThePllImageIsPaddedToWholeWords) {
    struct Case {
        std::vector<std::byte> image;
        std::vector<std::byte> programmed;
    };
    const std::vector<Case> cases{
        {bytes({1, 2, 3, 4, 5}), bytes({1, 2, 3, 4, 5, 0, 0, 0})},
        {bytes({1, 2, 3, 4, 5, 6, 7, 8}), bytes({1, 2, 3, 4, 5, 6, 7, 8})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image.size());
        testing::LogCapture log(spdlog::level::trace);
        hal->update_pll("0x105", c.image);

        const auto flash = card->bmc().pll_image();
        EXPECT_TRUE(std::equal(c.programmed.begin(), c.programmed.end(), flash.begin()));
        // Flash past the image must still read 0xFF, which tells the zero padding (three bytes
        // after a five-byte image) from space never programmed.
        EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(c.programmed.size()), flash.end(),
                                [](std::byte b) { return b == std::byte{0xFF}; }));
        EXPECT_THAT(log.lines_at("info"), ElementsAre(fmt::format("Updating pll from \"0x{:x}\" to \"0x105\"",
                                                            card->bmc().pll_version()),
                                                "Writing PLL image to BMC",
                                                "PLL flash completed, please power-cycle the computer"));
    }
    EXPECT_THAT(card->bmc().faults(), IsEmpty());
}

TEST_F(VelnaHalTest, AnEmptyPllImageIsRefusedAndTheFlashKept) {
    // A real image goes in first, so that an erase by the refused update would show as a changed
    // first byte.
    hal->update_pll("0x105", bytes({9, 9, 9, 9}));
    // Clearing the commands and starting the capture after the good update leaves only the refused
    // one to be judged.
    card->bmc().clear_commands();
    testing::LogCapture log(spdlog::level::trace);

    EXPECT_THROW(hal->update_pll("0x106", {}), PllImageError);

    EXPECT_EQ(card->bmc().pll_image().front(), std::byte{9});
    EXPECT_THAT(card->bmc().commands(), IsEmpty()) << "a command reached the BMC";
    EXPECT_THAT(log.lines_at("info"), ::testing::Not(::testing::Contains("PLL flash completed, please power-cycle the computer")));
}

}  // namespace
}  // namespace vq
