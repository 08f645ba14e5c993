#pragma once
// A test's hold on the emulated cards' flash erases, through the card setting that names a file beside
// the card files: while the file exists, each erase on a card with that setting goes on past its time,
// so an FPGA update keeps the card it erases for as long as the test wants, however fast or slow the
// machine runs, and lets it go once the test releases the hold. The service polls an erase for about a
// minute and then fails the update: a test holds a card for less than that.

#include <filesystem>
#include <string>

namespace vq::testing {

class EraseHold {
public:
    // The card settings' line that makes a card's erases wait for the hold.
    static std::string setting();

    // Holds the erases of the cards in `emulation_directory` that have the setting, until release.
    explicit EraseHold(const std::filesystem::path& emulation_directory);
    EraseHold(const EraseHold&) = delete;
    EraseHold& operator=(const EraseHold&) = delete;
    // Releases.
    ~EraseHold();

    // The erase in progress ends once its time is over, and later erases are not held.
    void release();

private:
    std::filesystem::path file;
};

}  // namespace vq::testing
