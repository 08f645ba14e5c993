#pragma once
// How much faster synchronisations run on emulated cards, so that a test sees one time out in seconds:
// with VELNA_EMULATION_DIR set, VELNA_EMULATION_SYNC_SPEEDUP=<n> divides the service's wait for the
// far end's signature by n, and libvelna divides that wait by the same n where its own time limits
// count it in, so the library still waits its margin longer than the service. Read by the service and
// by the library alike; nothing of it applies without emulated cards.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace vq::emu {

inline constexpr char sync_speedup_variable[] = "VELNA_EMULATION_SYNC_SPEEDUP";
inline constexpr std::uint32_t max_sync_speedup = 1000;

// A whole number from 1 to max_sync_speedup; 1 for no text or anything else.
inline std::uint32_t parse_sync_speedup(const char* text) {
    if (text == nullptr) return 1;
    const char* end = text + std::strlen(text);
    std::uint32_t speedup = 0;
    const auto [stop, error] = std::from_chars(text, end, speedup);
    if (error != std::errc() || stop != end || speedup < 1 || speedup > max_sync_speedup) return 1;
    return speedup;
}

}  // namespace vq::emu
