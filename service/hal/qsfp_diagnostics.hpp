#pragma once

#include <array>
#include <cstdint>

namespace vq::diagnostics {

// A module's whole 256-byte SFF-8636 map (lower memory and the upper page that was selected), byte i
// read from register address i, decoded into the log for a developer.
struct QSFPDiagnostics {
    // One info line per field; throws nothing of its own.
    void print_diagnostic_data() const;

    std::array<std::uint8_t, 256> data{};
};

}  // namespace vq::diagnostics
