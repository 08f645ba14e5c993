#pragma once
// An emulated card's access log as text, to compare with readable failures.

#include "emu/register_block.hpp"

#include <string>
#include <vector>

namespace vq::testing {

// "read 0x204 = 0xff", "write 0x604 = 0xf0", "sleep 20000us".
std::vector<std::string> describe(const std::vector<emu::RegisterEvent>& events);

}  // namespace vq::testing
