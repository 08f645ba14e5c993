/*
 * Runs discovery over a folder of emulated cards and other entries, and checks which of them
 * become devices, what is written to a card on the way, and what stays open when a card fails. A
 * test adds its cards first and then calls discover, which uses the real stream and memory
 * factories. TearDown asks each card in the fixture's list for faults, so a test that removes
 * cards itself must empty that list too.
 */
#include "service/device/discovery.hpp"

#include "emu/emulator.hpp"
#include "service/hal/accessors/driver_requests.hpp"
#include "service/hal/accessors/ioctl_accessor.hpp"
#include "service/hal/accessors/open_device.hpp"
#include "service/hal/accessors/register_error.hpp"
#include "service/hal/bmc_error.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/stream/mgmt_stream.hpp"
#include "tests/device/device_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vq {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// What a card's construction and discovery write outside the BMC and QSPI links: datapath off, the
// default memories' state-machine restart, then the start-up datapath reset.
const std::vector<std::string> construction_writes = {
    "write 0x204 = 0x0", "write 0x304 = 0x0",   "write 0x500 = 0x0", "write 0x214 = 0x0",
    "write 0x218 = 0x3ff", "write 0x208 = 0x1", "write 0x318 = 0x0", "write 0x31c = 0x3ff",
    "write 0x30c = 0x1", "write 0x8 = 0xe",     "write 0x8 = 0x0",   "write 0x660 = 0xff",
    "write 0x28 = 0xff",
};

// Open descriptors of the process and its mappings of files in `folder` (the card files' BAR windows),
// to show that a failed discovery leaves none behind.
struct ProcessResources {
    std::size_t descriptors = 0;
    std::size_t card_mappings = 0;
    friend bool operator==(const ProcessResources&, const ProcessResources&) = default;
};

ProcessResources process_resources(const std::filesystem::path& folder) {
    ProcessResources counted;
    // The listing has a descriptor open itself and counts it. That is the same one extra in each
    // count, so comparing two counts is not affected.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++counted.descriptors;
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // A mapping is listed with the path of its file even after the file was deleted, so a
        // window that outlives its card is still counted.
        if (line.find(folder.string()) != std::string::npos) ++counted.card_mappings;
    }
    return counted;
}

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        emu::Emulator::instance().install();
        emu::Emulator::instance().use_virtual_time(true);
    }
    void TearDown() override {
        // The device maps are locals of the test bodies, so the devices are gone by now and faults
        // from their teardown count too. The cards must still exist here, so their removal comes
        // after.
        for (emu::EmulatedCard* card : cards) testing::expect_no_card_faults(*card);
        emu::Emulator::instance().remove_all_cards();
        emu::Emulator::instance().use_virtual_time(false);
    }

    emu::EmulatedCard& add_card(const std::string& name) {
        // The emulator keeps the card; the list holds a plain pointer to it, which is valid until
        // remove_all_cards.
        return *cards.emplace_back(&emu::Emulator::instance().create_card(folder.path() / name));
    }

    DeviceMap discover(HalFactory hal_factory = HalFactory(make_velna_hal)) {
        return device::populate_devices_from_driver(std::move(hal_factory), MgmtStreamFactory(make_mgmt_stream),
                                                    DefaultMemoriesFactory(make_default_memories), folder.path());
    }

    static std::string serial_of(emu::EmulatedCard& card) {
        const auto mac = card.bmc().mac_address(0);
        // The serial is the last three bytes of the MAC in lower-case hex, two digits each: 0x00,
        // 0xaa, 0x11 give VELNA-00aa11.
        return fmt::format("VELNA-{:02x}{:02x}{:02x}", mac[3], mac[4], mac[5]);
    }

    testing::TemporaryDirectory folder;
    std::vector<emu::EmulatedCard*> cards;
};

TEST_F(DiscoveryTest, TakesTheCardNodesAndSkipsEverythingElse) {
    emu::EmulatedCard& first = add_card("velna0");
    emu::EmulatedCard& second = add_card("velna3");
    // Design version "1.4.2" on the first card: its non-zero bytes, most significant first.
    first.registers().poke(0x004, 0x00000031);
    // The word at 0x004 comes first and gives "1" after its zero bytes are left out; this one adds
    // 2E 34 2E 32, which is ".4.2".
    first.registers().poke(0x000, 0x2E342E32);
    // Near misses of a card's name: letters for the number, a sign, leading zeros, a letter after
    // the digits, a number too large for 32 bits, and no number. The last entry lacks the prefix
    // altogether and, unlike the others, gets no "Skipping" line.
    for (const char* name :
         {"velnactl", "velna+1", "velna-1", "velna007", "velna1a", "velna99999999999", "velna", "other0"}) {
        std::ofstream(folder.path() / name) << "not a card";
    }
    // These two names are good but the entries are not: a directory and a link to nothing. They
    // give no device, and no "Skipping" line either.
    std::filesystem::create_directory(folder.path() / "velna5");
    std::filesystem::create_symlink(folder.path() / "gone", folder.path() / "velna6");

    // Each card's descriptor images take thousands of trace lines.
    testing::LogCapture log(spdlog::level::trace, 1 << 17);
    DeviceMap devices = discover();

    ASSERT_EQ(devices.size(), 2u);
    struct Expected {
        emu::EmulatedCard& card;
        int index;
        std::string bitfile;
    };
    // The second card's version words were not set, so its version comes out as an empty string.
    // Its index is 3, the number in its name, not its place among the cards found.
    for (const Expected& expected : {Expected{first, 0, "1.4.2"}, Expected{second, 3, ""}}) {
        const std::string serial = serial_of(expected.card);
        SCOPED_TRACE(serial);
        ASSERT_EQ(devices.count(serial), 1u);
        const VelnaDevice& device = *devices.at(serial).device;
        EXPECT_EQ(device.get_serial(), serial);
        EXPECT_EQ(device.get_device_index(), expected.index);
        EXPECT_EQ(device.get_state(), VelnaState::NonOperational);
        EXPECT_EQ(device.get_error_reason(), std::nullopt);
        EXPECT_EQ(device.get_info(),
                  (DeviceVersions{expected.bitfile, fmt::format("0x{:x}", expected.card.bmc().pll_version()),
                                  fmt::format("0x{:x}", expected.card.bmc().pcb_version())}));
        // Compared in full and in order, so one write too many outside the links, or two swapped,
        // fails the test.
        EXPECT_THAT(testing::writes_outside_periph(expected.card.registers().log()),
                    ElementsAreArray(construction_writes));
        EXPECT_THAT(log.lines(), ::testing::Contains(fmt::format("info Found velna device [{}] at \"{}\"", serial,
                                                                 expected.card.path().generic_string())));
    }
    std::vector<std::string> skipped;
    // The trace level carries much else, so only the lines about skipped entries are picked out.
    // They are compared without regard to order, since a folder lists its entries in no fixed
    // order.
    for (const std::string& line : log.lines_at("trace")) {
        if (line.starts_with("Skipping")) skipped.push_back(line);
    }
    EXPECT_THAT(skipped, UnorderedElementsAre("Skipping non-device entry: velnactl",
                                              "Skipping non-device entry: velna+1",
                                              "Skipping non-device entry: velna-1",
                                              "Skipping non-device entry: velna007",
                                              "Skipping non-device entry: velna1a",
                                              "Skipping non-device entry: velna99999999999",
                                              "Skipping non-device entry: velna"));
    EXPECT_THAT(log.lines_at("debug"), ::testing::Contains("Looking for velna devices..."));
}

TEST_F(DiscoveryTest, AnEmptyFolderGivesNoCards) {
    testing::LogCapture log(spdlog::level::trace);
    EXPECT_TRUE(discover().empty());
    // The opening line must be the only one at any level: a folder without cards is not reported
    // as a problem.
    EXPECT_THAT(log.lines(), ElementsAre("debug Looking for velna devices..."));
}

// Breaks one of four cards in two ways and expects the whole discovery to fail with that card's
// error, not to carry on with the other three.
TEST_F(DiscoveryTest, ACardThatFailsEndsDiscoveryAndLeavesNothingOpen) {
    struct Case {
        std::string name;
        std::function<void(emu::EmulatedCard&)> break_card;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"MAC outside the block",
         [](emu::EmulatedCard& card) {
             const std::array<std::byte, 3> other_maker{std::byte{0x00}, std::byte{0x21}, std::byte{0xB3}};
             card.bmc().write_board_info(0, other_maker);
         },
         "Invalid MAC OUI"},
        // The hardware object's construction fails inside the card factory.
        {"silent QSPI core", [](emu::EmulatedCard& card) { card.registers().fail_offset(0x114); },
         "Failed to write register with error code -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the cards are created and again after they are removed, so what the
        // emulator itself holds for them cancels out and only a leak of the discovery shows.
        const ProcessResources before = process_resources(folder.path());
        // Good cards stand beside the broken one, so that devices may already have been built when
        // the failure comes and must be released as well.
        for (const char* name : {"velna0", "velna1", "velna2"}) add_card(name);
        c.break_card(add_card("velna3"));
        try {
            discover();
            ADD_FAILURE() << "discovery succeeded";
        } catch (const VqError& error) {
            EXPECT_EQ(error.message, c.error);
        }
        emu::Emulator::instance().remove_all_cards();
        // Without this, TearDown would ask removed cards for faults. The next case creates the
        // same four names afresh.
        cards.clear();
        EXPECT_EQ(process_resources(folder.path()), before);
    }
}

TEST_F(DiscoveryTest, TwoNamesForOneCardKeepOneDeviceWhoseTablesPointAtLivePages) {
    emu::EmulatedCard& card = add_card("velna0");
    // A hard link is a full entry with a card's name but leads to the same file, so both names
    // reach one card and give one serial.
    std::filesystem::create_hard_link(card.path(), folder.path() / "velna1");

    testing::LogCapture log;
    DeviceMap devices = discover();

    ASSERT_EQ(devices.size(), 1u);
    EXPECT_THAT(log.lines_at("error"), ElementsAre("Found multiple devices with the same serial: " + serial_of(card)));

    // The card takes up every port's descriptors as they stand now.
    const int fd = hal::open_device_node(card.path());
    ASSERT_GE(fd, 0);
    registers::internal::IOCTLAccessor registers(hal::register_block_base, hal::READ_REGISTER, hal::WRITE_REGISTER,
                                                 fd);
    // Repeats the start of each port: the two words from 0x214 become 0 and 1023, then 0x208 gets
    // 1, and likewise 0x318 and 0x30C. These are the values seen in construction_writes. Had the
    // dropped duplicate left a port aimed at pages it released, the card would meet them now and
    // record a violation.
    for (const std::uint64_t first_port : {std::uint64_t{0x214}, std::uint64_t{0x318}}) {
        registers.write(first_port, {0, 1023});
        registers.write(first_port == 0x214 ? 0x208 : 0x30C, {1});
    }
    hal::driver_calls().close(fd);
    EXPECT_THAT(card.stream_machines().violations(), IsEmpty());
}

}  // namespace
}  // namespace vq
