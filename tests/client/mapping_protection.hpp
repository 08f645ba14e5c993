#pragma once
// How this process has the page at an address mapped, as /proc/self/maps shows it ("rw-s", "r--s"), or
// an empty text when it is not mapped.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace vq::testing {

inline std::string mapping_protection(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::string protection;
        fields >> std::hex >> start >> dash >> end >> protection;
        if (at >= start && at < end) return protection;
    }
    return {};
}

}  // namespace vq::testing
