/*
 * Represents the hold purely as an empty file, created by the constructor and removed by release.
 */
#include "tests/support/erase_hold.hpp"

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vq::testing {
namespace {

constexpr const char* file_name = "erase.hold";

}  // namespace

std::string EraseHold::setting() { return std::string("flash_erase_hold_file ") + file_name + "\n"; }

EraseHold::EraseHold(const std::filesystem::path& emulation_directory) : file(emulation_directory / file_name) {
    std::ofstream(file).close();
    if (!std::filesystem::exists(file)) throw std::runtime_error("cannot make the erase hold " + file.string());
}

EraseHold::~EraseHold() { release(); }

void EraseHold::release() {
    // With an error code, remove does not throw, which the destructor relies on, and a second
    // release finds no file and changes nothing.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

}  // namespace vq::testing
