#include "emu/service_emulation.hpp"

#include "emu/card_settings.hpp"
#include "emu/emulator.hpp"
#include "emu/sync_speedup.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vq::emu {
namespace {

constexpr unsigned new_card_count = 2;
// The design version that a new card's FPGA reports.
constexpr std::string_view factory_design_version = "24.1.0";

// "velna" followed by the card's index, as the driver names its nodes.
bool is_card_file(const std::filesystem::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    constexpr std::string_view prefix = "velna";
    return entry.is_regular_file() && name.size() > prefix.size() && name.starts_with(prefix) &&
           std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the factory programs: an FPGA that reports its design version, and the design's bitstream in
// the primary flash image (its opening as an FPGA expects it, then the configuration data).
void program_fpga(EmulatedCard& card) {
    std::uint64_t packed = 0;
    for (const char c : factory_design_version) packed = packed << 8 | static_cast<unsigned char>(c);
    card.registers().poke(0x000, static_cast<std::uint32_t>(packed));
    card.registers().poke(0x004, static_cast<std::uint32_t>(packed >> 32));

    std::vector<std::byte> bitstream(64, std::byte{0xFF});
    for (const std::uint32_t word : {0x000000BBu, 0x11220044u, 0xFFFFFFFFu, 0xAA995566u}) {
        for (int shift = 24; shift >= 0; shift -= 8) bitstream.push_back(static_cast<std::byte>(word >> shift));
    }
    for (std::size_t i = 0; i < 4096; ++i) bitstream.push_back(static_cast<std::byte>((i * 131 + 7) & 0xFF));
    card.qspi().flash().write_contents(FlashImage::Primary, 0, bitstream);
}

}  // namespace

ServiceEmulation::ServiceEmulation(std::filesystem::path folder)
    : folder(std::move(folder)), speedup(parse_sync_speedup(std::getenv(sync_speedup_variable))) {
    Emulator& emulator = Emulator::instance();
    emulator.install();
    std::filesystem::create_directories(this->folder);
    CardFile::remove_unfinished(this->folder);

    std::vector<std::filesystem::path> card_files;
    for (const auto& entry : std::filesystem::directory_iterator(this->folder)) {
        if (is_card_file(entry)) card_files.push_back(entry.path());
    }
    std::ranges::sort(card_files);

    std::vector<EmulatedCard*> cards;
    if (card_files.empty()) {
        for (unsigned index = 0; index < new_card_count; ++index) {
            const auto path = this->folder / ("velna" + std::to_string(index));
            EmulatedCard& card = emulator.create_whole_card(path, program_fpga);
            SPDLOG_INFO("Created emulated card {}", path.string());
            cards.push_back(&card);
        }
    } else {
        for (const auto& path : card_files) cards.push_back(&emulator.open_card(path));
    }
    for (EmulatedCard* card : cards) {
        if (const auto settings = CardSettings::read(card->path())) settings->apply_to(*card);
        // What a real card would do to memory it must not reach goes unseen; the log shows it here.
        const auto report = [path = card->path().string()](const std::string& violation) {
            SPDLOG_ERROR("Emulated card {} found a fault in its descriptors: {}", path, violation);
        };
        card->stream_machines().report_violations_to(report);
        card->dov_controller().report_violations_to(report);
        // The access logs are for tests: a service that runs for days would keep every register access,
        // every flash frame and every BMC command (each MAC address read is some) it ever made.
        card->registers().set_logging(false);
        card->qspi().flash().set_frame_logging(false);
        card->bmc().set_command_logging(false);
        far_ends.push_back(std::make_unique<FarEnd>(card->shared_from_this()));
    }
    SPDLOG_INFO("Running on {} emulated cards in {}", cards.size(), this->folder.string());
}

ServiceEmulation::~ServiceEmulation() = default;

std::unique_ptr<ServiceEmulation> start_service_emulation(const std::filesystem::path& folder) {
    return std::make_unique<ServiceEmulation>(folder);
}

}  // namespace vq::emu
