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
    return spdlog::to_hex(data.begin() + first, data.begin() + last + 1);
}

// Bytes taken as characters, all of them, fill and all.
std::string_view text(const Map& data, std::size_t first, std::size_t length) {
    return std::string_view(reinterpret_cast<const char*>(data.data() + first), length);
}

unsigned byte(const Map& data, std::size_t at) { return data[at]; }

unsigned big_endian(const Map& data, std::size_t at) { return static_cast<unsigned>(data[at] << 8 | data[at + 1]); }

unsigned little_endian(const Map& data, std::size_t at) {
    return static_cast<unsigned>(data[at] | data[at + 1] << 8);
}

}  // namespace

void QSFPDiagnostics::print_diagnostic_data() const {
    const Map& d = data;
    spdlog::info("Identifier: {:x}", byte(d, 0));
    spdlog::info("Status");
    spdlog::info("    reserved: {:x}", byte(d, 1));
    spdlog::info("    intl_data_not_ready: {:x}", byte(d, 2));
    spdlog::info("Interrupt Flags: {:npsx}", hex_run(d, 3, 21));
    spdlog::info("Module Monitors");
    spdlog::info("    Temperature: {}C", static_cast<std::int16_t>(big_endian(d, 22)) * 0.00390625);
    // The module counts the supply in units of 100 uV.
    spdlog::info("    Supply Voltage: {}V", big_endian(d, 26) / 10000.0);
    spdlog::info("Channel Monitors");
    for (unsigned lane = 0; lane < 4; ++lane) {
        spdlog::info("    RX power[{}]: {}", lane, big_endian(d, 34 + 2 * lane));
    }
    spdlog::info("Control: {:npsx}", hex_run(d, 86, 97));
    spdlog::info("Module and channel masks: {:npsx}", hex_run(d, 100, 106));
    spdlog::info("Page select: {:x}", byte(d, 127));
    spdlog::info("Page 00");
    spdlog::info("    Identifier: {:x}", byte(d, 128));
    spdlog::info("    Ext identifier: {:x}", byte(d, 129));
    spdlog::info("    Connector: {:x}", byte(d, 130));
    spdlog::info("    Transceiver: {:npsx}", hex_run(d, 131, 138));
    spdlog::info("    Encoding: {:x}", byte(d, 139));
    spdlog::info("    Nominal signalling rate: {:x}", byte(d, 140));
    spdlog::info("    Extended rate tags: {:x}", byte(d, 141));
    spdlog::info("    Length (SMF): {}km", byte(d, 142));
    spdlog::info("    Length (EBW): {} * 2m", byte(d, 143));
    spdlog::info("    Length (OM2): {}m", byte(d, 144));
    spdlog::info("    Length (OM1): {}m", byte(d, 145));
    spdlog::info("    Length (Cable): {}m", byte(d, 146));
    spdlog::info("    Device Tech: {:x}", byte(d, 147));
    spdlog::info("    Vendor Name: {}", text(d, 148, 16));
    spdlog::info("    Ext Transceiver: {:x}", byte(d, 164));
    spdlog::info("    Vendor OUI: {}", text(d, 165, 3));
    spdlog::info("    Vendor PN: {}", text(d, 168, 16));
    spdlog::info("    Vendor Rev: {}", text(d, 184, 4));
    spdlog::info("    Wavelength: {:x}", little_endian(d, 188));
    spdlog::info("    Max Case Temp");
    spdlog::info("    Check Code Base: {:x}", byte(d, 191));
    spdlog::info("    Options: {:x}", little_endian(d, 192));
    spdlog::info("    Bitrate Max: {}%", byte(d, 194));
    spdlog::info("    Bitrate Min: {}%", byte(d, 195));
    spdlog::info("    Vendor SN: {}", text(d, 196, 16));
    spdlog::info("    Date: {}", text(d, 212, 8));
    spdlog::info("    Diagnostic Monitoring Type: {:x}", byte(d, 220));
    spdlog::info("    Enhanced Options: {:x}", byte(d, 221));
    spdlog::info("    Check Code Extended: {:x}", byte(d, 223));
}

}  // namespace vq::diagnostics
