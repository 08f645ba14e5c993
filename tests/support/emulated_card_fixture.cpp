/*
 * Puts the emulator in place and creates a card in a temporary folder for the test, then closes
 * the node and takes the card away again.
 */
#include "tests/support/emulated_card_fixture.hpp"

#include "service/hal/accessors/open_device.hpp"
#include "service/hal/driver_calls.hpp"

#include <gmock/gmock.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vq::testing {

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velna-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so the string must be writable.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    // With an error code, remove_all reports a file it cannot delete without throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

void expect_no_card_faults(emu::EmulatedCard& card) {
    EXPECT_THAT(card.stream_machines().violations(), ::testing::IsEmpty()) << card.path();
    EXPECT_THAT(card.dov_controller().violations(), ::testing::IsEmpty()) << card.path();
}

void EmulatedCardTest::SetUp() {
    auto& emulator = emu::Emulator::instance();
    // Comes before open_node(), so that the open goes through the emulator's driver calls.
    emulator.install();
    emulator.use_virtual_time(true);
    node = folder.path() / "velna0";
    card = &emulator.create_card(node);
    fd = open_node();
}

void EmulatedCardTest::TearDown() {
    // GoogleTest calls TearDown even when SetUp failed, and fd may then still be -1.
    if (fd >= 0) hal::driver_calls().close(fd);
    emu::Emulator::instance().remove_card(node);
    emu::Emulator::instance().use_virtual_time(false);
}

int EmulatedCardTest::open_node() const {
    const int opened = hal::open_device_node(node);
    if (opened < 0) throw std::runtime_error("cannot open " + node.string());
    return opened;
}

}  // namespace vq::testing
