/*
 * Creates cards through the emulator and checks two things: that a card's eight MAC addresses
 * follow from its file name or a seed, and that what is set on a card is there again when its file
 * is reopened. The tests share the one Emulator instance, so the fixture empties it after each of
 * them. Its two directories let the same file name stand at two paths.
 */
#include "emu/emulator.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <gmock/gmock.h>

#include <array>
#include <cstddef>
#include <vector>

namespace vq {
namespace {

using emu::BmcModel;
using emu::Emulator;
using emu::FlashImage;

class CardFactoryTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the emulator lets go of the cards while
    // the directories with their files still exist.
    void TearDown() override { Emulator::instance().remove_all_cards(); }

    std::array<BmcModel::MacAddress, 8> macs_of(const std::filesystem::path& path,
                                                const emu::FactorySettings& settings = {}) {
        auto& card = Emulator::instance().create_card(path, settings);
        std::array<BmcModel::MacAddress, 8> macs{};
        for (std::size_t i = 0; i < macs.size(); ++i) macs[i] = card.bmc().mac_address(i);
        return macs;
    }

    testing::TemporaryDirectory one;
    testing::TemporaryDirectory other;
};

TEST_F(CardFactoryTest, EightAddressesInTheMakersBlockThatDifferPerCardFile) {
    const auto first = macs_of(one.path() / "velna0");
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i][0], 0x00);
        EXPECT_EQ(first[i][1], 0x21);
        EXPECT_EQ(first[i][2], 0xB2);
        // The sum is wider than a byte and does not wrap, so the first address may end in 0xF8 at
        // most: 0xF8 + 7 is 0xFF, and nothing carries into byte 4.
        EXPECT_EQ(first[i][5], first[0][5] + i) << "address " << i;
        EXPECT_EQ(first[i][4], first[0][4]);
    }
    // The same name gives the same serial, wherever the file is; another name another one.
    EXPECT_EQ(macs_of(other.path() / "velna0"), first);
    EXPECT_NE(macs_of(one.path() / "velna1")[0], first[0]);

    // With a seed the name no longer counts: "a" and "b" get equal addresses.
    emu::FactorySettings seeded;
    seeded.serial_seed = 7;
    EXPECT_EQ(macs_of(one.path() / "a", seeded), macs_of(other.path() / "b", seeded));
}

TEST_F(CardFactoryTest, ACardKeepsItsFlashesAndSettingsInItsFile) {
    const auto path = one.path() / "velna0";
    auto& made = Emulator::instance().create_card(path);
    const auto mac = made.bmc().mac_address(0);
    made.bmc().set_pll_version(0x0BAD);
    const std::vector<std::byte> bytes{std::byte{0x12}, std::byte{0x34}};
    // Written to one image and read from the other at the same offset, so a write that reached
    // both would show.
    made.qspi().flash().write_contents(FlashImage::Failsafe, 0x400000, bytes);
    EXPECT_EQ(made.qspi().flash().contents(FlashImage::Primary, 0x400000, 2),
              (std::vector<std::byte>{std::byte{0xFF}, std::byte{0xFF}}));  // a fresh flash is erased
    // The reference made must not be used after this; mac was copied out before.
    Emulator::instance().remove_card(path);

    auto& reopened = Emulator::instance().open_card(path);
    EXPECT_EQ(reopened.bmc().mac_address(0), mac);
    EXPECT_EQ(reopened.bmc().pll_version(), 0x0BAD);
    EXPECT_EQ(reopened.qspi().flash().contents(FlashImage::Failsafe, 0x400000, 2), bytes);
    EXPECT_EQ(reopened.qspi().flash().size(), emu::N25qFlash::default_size);
}

}  // namespace
}  // namespace vq
