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
