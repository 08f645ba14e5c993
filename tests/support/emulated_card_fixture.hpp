#pragma once
// A test with one emulated card: the card file as "velna0" in a fresh folder, its device node open
// read-write, the emulator's driver calls and virtual time in place.

#include "emu/emulator.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vq::testing {

class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const noexcept { return directory; }

private:
    std::filesystem::path directory;
};

// The check a test of a card runs at its end, once the service side is quiet: the card saw no
// descriptor that reaches memory it must not (emu::StreamMachines), and port 0 no answer that the card
// would not take, an answer still waiting for its doorbell ring included (emu::DovController). A test
// that provokes a fault on purpose clears it first.
void expect_no_card_faults(emu::EmulatedCard& card);

class EmulatedCardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the card's node again (the caller owns the descriptor).
    int open_node() const;

    TemporaryDirectory folder;
    std::filesystem::path node;
    emu::EmulatedCard* card = nullptr;
    int fd = -1;
};

}  // namespace vq::testing
