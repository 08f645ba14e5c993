#include "emu/service_emulation.hpp"

#include "emu/card_settings.hpp"
#include "emu/emulator.hpp"
#include "emu/sync_speedup.hpp"
#include "service/hal/card_nodes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace vq::emu {
namespace {

constexpr unsigned new_card_count = 2;
// The design version that a new card's FPGA reports.
constexpr std::string_view factory_design_version = "24.1.0";

// The cards that a folder without any gets.
std::vector<std::filesystem::path> new_card_set(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> paths;
    for (unsigned index = 0; index < new_card_count; ++index) paths.push_back(folder / ("velna" + std::to_string(index)));
    return paths;
}

// What an entry under a card's name is when it is no regular file.
std::string_view file_type_name(std::filesystem::file_type type) {
    switch (type) {
        case std::filesystem::file_type::symlink: return "a symbolic link";
        case std::filesystem::file_type::directory: return "a directory";
        case std::filesystem::file_type::fifo: return "a FIFO";
        case std::filesystem::file_type::socket: return "a socket";
        case std::filesystem::file_type::character: return "a character device";
        case std::filesystem::file_type::block: return "a block device";
        default: return "no regular file";
    }
}

// What a folder holds under the names of cards and under their hidden names.
struct FolderContents {
    // Regular files under a card's name, by name.
    std::vector<std::filesystem::path> cards;
    // Anything else under a card's name or a hidden name of one: a link, a FIFO, a directory. It is
    // none of what a start makes, so it is neither taken for a card, nor followed, nor removed or
    // replaced as what a making left, whatever a link leads to.
    std::vector<std::filesystem::directory_entry> odd_entries;
    // Cards whose making was cut short before they got their name, each with the file it left.
    std::map<std::filesystem::path, std::filesystem::path> unfinished;
    // What a making cut short left while it wrote a card, before the card took its unfinished name.
    std::vector<std::filesystem::path> replacements;
};

FolderContents look_into(const std::filesystem::path& folder) {
    FolderContents found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::filesystem::path& path = entry.path();
        const auto unfinished_card = CardFile::card_of_unfinished(path);
        const bool replacement = CardFile::card_of_replacement(path).has_value();
        if (!unfinished_card && !replacement && !hal::card_node_index(path.filename().string())) continue;
        // The entry's own type, never that of what a link names.
        if (entry.symlink_status().type() != std::filesystem::file_type::regular) {
            found.odd_entries.push_back(entry);
        } else if (unfinished_card) {
            found.unfinished.emplace(*unfinished_card, path);
        } else if (replacement) {
            found.replacements.push_back(path);
        } else {
            found.cards.push_back(path);
        }
    }
    std::ranges::sort(found.cards);
    std::ranges::sort(found.odd_entries);
    std::ranges::sort(found.replacements);
    return found;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
    if (items.size() < 2) return items.empty() ? std::string() : items.front();
    return fmt::format("{} and {}", fmt::join(items.begin(), items.end() - 1, ", "), items.back());
}

// The advice for `path`, which is no card: what to do, and what the next start does once it is done.
// Only the whole cards of the folder count as its other cards. A file under its card's unfinished name
// stands for a card whose making was cut short, which the next start makes; in a folder without other
// whole cards it makes a new set beside it as well. The next start refuses each of `also_refused`, the
// folder's other entries that are no card, until they too are dealt with: the advice says so, or it
// would not hold.
std::string what_to_do(const std::filesystem::path& path, bool regular_file,
                       const std::vector<std::filesystem::path>& whole_cards,
                       const std::vector<std::filesystem::path>& also_refused) {
    const bool other_cards = std::ranges::any_of(whole_cards, [&](const auto& card) { return card != path; });
    const std::string without_it = other_cards ? "runs on the other cards of the folder without it"
                                               : "makes new cards, as it does in a folder without any";
    std::string advice;
    if (!regular_file) {
        advice = "move it out of the folder, and the next start " + without_it;
    } else {
        std::vector<std::string> beside;
        if (!other_cards) {
            for (const auto& card : new_card_set(path.parent_path())) {
                if (card != path) beside.push_back(card.filename().string());
            }
        }
        const std::string remade =
            beside.empty() ? "makes that card anew"
                           : fmt::format("makes that card anew, and {} beside it as in a folder without cards",
                                         listed(beside));
        advice = fmt::format(
            "rename it to {}, and the next start {}; or move it out of the folder, and the next start {}",
            CardFile::unfinished_path(path).filename().string(), remade, without_it);
    }
    std::vector<std::string> others;
    for (const auto& other : also_refused) {
        if (other != path) others.push_back(other.string());
    }
    if (others.empty()) return advice;
    const bool one = others.size() == 1;
    return fmt::format("{}; {} {} either: the next start refuses {} until {} dealt with too", advice, listed(others),
                       one ? "is no card" : "are no cards", one ? "it" : "them", one ? "it is" : "they are");
}

// A regular file under a card's name that is no whole card.
struct NoCard {
    std::filesystem::path path;
    std::string what_is_wrong;
};

// The refusal of a folder with entries that are no card: the first odd entry, else the first file that
// is no whole card, named with what is wrong with it and advice that counts every other one.
[[noreturn]] void refuse(const FolderContents& found, const std::vector<std::filesystem::path>& whole_cards,
                         const std::vector<NoCard>& no_whole_cards) {
    std::vector<std::filesystem::path> refused;
    for (const auto& odd : found.odd_entries) refused.push_back(odd.path());
    for (const auto& file : no_whole_cards) refused.push_back(file.path);
    if (!found.odd_entries.empty()) {
        const auto& odd = found.odd_entries.front();
        throw NotACardError(odd.path(),
                            fmt::format("it is {}, and a card is a regular file",
                                        file_type_name(odd.symlink_status().type())),
                            what_to_do(odd.path(), false, whole_cards, refused));
    }
    const NoCard& file = no_whole_cards.front();
    throw NotACardError(file.path, file.what_is_wrong, what_to_do(file.path, true, whole_cards, refused));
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
    const FolderContents found = look_into(this->folder);

    // Every card of the folder is looked at before anything is refused or made: a folder with anything
    // it cannot take gets nothing new, and the advice of its refusal counts only its whole cards.
    std::vector<EmulatedCard*> cards;
    std::vector<std::filesystem::path> whole_cards;
    std::vector<NoCard> no_whole_cards;
    for (const auto& path : found.cards) {
        try {
            cards.push_back(&emulator.open_card(path));
            whole_cards.push_back(path);
        } catch (const NotACardError& error) {
            no_whole_cards.push_back({path, error.what_is_wrong()});
        }
    }
    if (!found.odd_entries.empty() || !no_whole_cards.empty()) refuse(found, whole_cards, no_whole_cards);

    // A making cut short while it named its cards left each card it had not named yet under that card's
    // unfinished name: those are made anew, so that the folder gets its whole set back, never a smaller
    // one. What stands for a card that exists is of no use any more.
    std::vector<std::filesystem::path> to_make;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> of_no_use;  // (leftover, its card)
    for (const auto& [card, leftover] : found.unfinished) {
        if (std::ranges::binary_search(found.cards, card)) {
            of_no_use.emplace_back(leftover, card);
        } else {
            to_make.push_back(card);
        }
    }
    if (found.cards.empty()) {
        for (const auto& card : new_card_set(this->folder)) {
            if (!found.unfinished.contains(card)) to_make.push_back(card);
        }
    }
    std::ranges::sort(to_make);

    // Every card's settings, those of the cards about to be made too, are read and checked before anything
    // in the folder changes: a start refused for one card's line leaves every card, and the folder, as it
    // found them. A setting applied is no longer undone: a new flash part erases what lay beyond it.
    std::map<std::filesystem::path, CardSettings> settings;
    const auto read_settings = [&settings](const std::filesystem::path& card) {
        if (auto read = CardSettings::read(card)) settings.emplace(card, std::move(*read));
    };
    std::ranges::for_each(found.cards, read_settings);
    std::ranges::for_each(to_make, read_settings);

    // A card's file cut short before it took its unfinished name stands for nothing: the unfinished
    // file, or the set of a folder without cards, still says which cards to make.
    for (const auto& replacement : found.replacements) {
        SPDLOG_WARN("Removed {}, left by a making cut short", replacement.string());
        std::filesystem::remove(replacement);
    }
    for (const auto& [leftover, card] : of_no_use) {
        SPDLOG_WARN("Removed {}, left by a making cut short, beside the emulated card {}", leftover.string(),
                    card.string());
        std::filesystem::remove(leftover);
    }
    for (EmulatedCard* card : emulator.create_whole_cards(to_make, program_fpga)) {
        if (const auto leftover = found.unfinished.find(card->path()); leftover != found.unfinished.end()) {
            SPDLOG_WARN("Made emulated card {} anew: a making cut short had left it unfinished as {}",
                        card->path().string(), leftover->second.string());
        } else {
            SPDLOG_INFO("Created emulated card {}", card->path().string());
        }
        cards.push_back(card);
    }
    for (EmulatedCard* card : cards) {
        if (const auto own = settings.find(card->path()); own != settings.end()) own->second.apply_to(*card);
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
