/*
 * Decodes a captured 256-byte register map into info log lines, from the lowest address to the
 * highest. It works on the copy in `data` and does no bus access, so the caller fills the array
 * first. Small helpers turn fixed offsets into hex runs, text or 16-bit numbers, and the print
 * method pairs them with labels.
 */
#include "service/hal/qsfp_diagnostics.hpp"

#include <spdlog/fmt/bin_to_hex.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <string_view>

namespace vq::diagnostics {
namespace {

using Map = std::array<std::uint8_t, 256>;

// Bytes [first, last] as consecutive lower-case hex pairs ("{:npsx}").
auto hex_run(const Map& data, std::size_t first, std::size_t last) {
    // The end iterator is exclusive, hence the + 1: bytes 3 to 21 are 19 bytes, or 38 digits. The
    // result refers to `data` rather than copying it, so the map must outlive the formatting.
    return spdlog::to_hex(data.begin() + first, data.begin() + last + 1);
}

// Bytes taken as characters, all of them, fill and all.
std::string_view text(const Map& data, std::size_t first, std::size_t length) {
    // The explicit length matters because the fields need not end in a zero byte. The view points
    // into `data`.
    return std::string_view(reinterpret_cast<const char*>(data.data() + first), length);
}

// Widened to unsigned, so the log shows a number and not a character.
unsigned byte(const Map& data, std::size_t at) { return data[at]; }

// Reads `at` and the byte after it, so `at` may be 254 at most.
unsigned big_endian(const Map& data, std::size_t at) { return static_cast<unsigned>(data[at] << 8 | data[at + 1]); }

unsigned little_endian(const Map& data, std::size_t at) {
    return static_cast<unsigned>(data[at] | data[at + 1] << 8);
}

}  // namespace

void QSFPDiagnostics::print_diagnostic_data() const {
    const Map& d = data;
    SPDLOG_INFO("Identifier: {:x}", byte(d, 0));
    SPDLOG_INFO("Status");
    SPDLOG_INFO("    reserved: {:x}", byte(d, 1));
    SPDLOG_INFO("    intl_data_not_ready: {:x}", byte(d, 2));
    SPDLOG_INFO("Interrupt Flags: {:npsx}", hex_run(d, 3, 21));
    SPDLOG_INFO("Module Monitors");
    // The signed cast keeps temperatures below zero: 0xFF80 becomes -128 and prints as -0.5.
    SPDLOG_INFO("    Temperature: {}C", static_cast<std::int16_t>(big_endian(d, 22)) * 0.00390625);
    // The module counts the supply in units of 100 uV.
    SPDLOG_INFO("    Supply Voltage: {}V", big_endian(d, 26) / 10000.0);
    SPDLOG_INFO("Channel Monitors");
    for (unsigned lane = 0; lane < 4; ++lane) {
        // Raw counts of 0.1 uW, not converted: 2000 means 0.2 mW. Lane 3 comes from bytes 40 and
        // 41.
        SPDLOG_INFO("    RX power[{}]: {}", lane, big_endian(d, 34 + 2 * lane));
    }
    SPDLOG_INFO("Control: {:npsx}", hex_run(d, 86, 97));
    SPDLOG_INFO("Module and channel masks: {:npsx}", hex_run(d, 100, 106));
    // Check this value before trusting the lines below: their labels are those of page 00,
    // whichever page the upper half was read from.
    SPDLOG_INFO("Page select: {:x}", byte(d, 127));
    SPDLOG_INFO("Page 00");
    SPDLOG_INFO("    Identifier: {:x}", byte(d, 128));
    SPDLOG_INFO("    Ext identifier: {:x}", byte(d, 129));
    SPDLOG_INFO("    Connector: {:x}", byte(d, 130));
    SPDLOG_INFO("    Transceiver: {:npsx}", hex_run(d, 131, 138));
    SPDLOG_INFO("    Encoding: {:x}", byte(d, 139));
    SPDLOG_INFO("    Nominal signalling rate: {:x}", byte(d, 140));
    SPDLOG_INFO("    Extended rate tags: {:x}", byte(d, 141));
    SPDLOG_INFO("    Length (SMF): {}km", byte(d, 142));
    // The count is printed unmultiplied: 50 appears as "50 * 2m", which is 100 m.
    SPDLOG_INFO("    Length (EBW): {} * 2m", byte(d, 143));
    SPDLOG_INFO("    Length (OM2): {}m", byte(d, 144));
    SPDLOG_INFO("    Length (OM1): {}m", byte(d, 145));
    SPDLOG_INFO("    Length (Cable): {}m", byte(d, 146));
    SPDLOG_INFO("    Device Tech: {:x}", byte(d, 147));
    SPDLOG_INFO("    Vendor Name: {}", text(d, 148, 16));
    SPDLOG_INFO("    Ext Transceiver: {:x}", byte(d, 164));
    SPDLOG_INFO("    Vendor OUI: {}", text(d, 165, 3));
    SPDLOG_INFO("    Vendor PN: {}", text(d, 168, 16));
    SPDLOG_INFO("    Vendor Rev: {}", text(d, 184, 4));
    SPDLOG_INFO("    Wavelength: {:x}", little_endian(d, 188));
    SPDLOG_INFO("    Max Case Temp");
    SPDLOG_INFO("    Check Code Base: {:x}", byte(d, 191));
    SPDLOG_INFO("    Options: {:x}", little_endian(d, 192));
    SPDLOG_INFO("    Bitrate Max: {}%", byte(d, 194));
    SPDLOG_INFO("    Bitrate Min: {}%", byte(d, 195));
    SPDLOG_INFO("    Vendor SN: {}", text(d, 196, 16));
    SPDLOG_INFO("    Date: {}", text(d, 212, 8));
    SPDLOG_INFO("    Diagnostic Monitoring Type: {:x}", byte(d, 220));
    SPDLOG_INFO("    Enhanced Options: {:x}", byte(d, 221));
    SPDLOG_INFO("    Check Code Extended: {:x}", byte(d, 223));
}

}  // namespace vq::diagnostics
