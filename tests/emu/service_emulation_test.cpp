// The emulation the program runs on: its cards answer the service like any emulated card, but keep no
// log of the accesses, which only tests read and which would grow for as long as the service runs.

#include "emu/service_emulation.hpp"

#include "emu/card_layout.hpp"
#include "emu/chip_description.hpp"
#include "emu/emulator.hpp"
#include "service/hal/accessors/open_device.hpp"
#include "service/hal/bmc.hpp"
#include "service/hal/card_factory.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/hal/qspi.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/thrown_message.hpp"
#include "tests/support/written_stretches.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

TEST(ServiceEmulationTest, ItsCardsKeepNoLogOfTheServicesAccesses) {
    testing::TemporaryDirectory folder;
    auto emulation = emu::start_service_emulation(folder.path());
    emu::EmulatedCard& card = emu::Emulator::instance().attach_card(folder.path() / "velna0");
    const int fd = hal::open_device_node(folder.path() / "velna0");
    ASSERT_GE(fd, 0);
    {
        const auto registers = hal::make_registers_accessor(fd);
        EXPECT_EQ(hal::qspi::QSPI(*registers).read_flash_info().page_size, 128u);
        EXPECT_NE(hal::bmc::BMC(*registers).read_single_mac_address(0), 0u);
    }
    hal::driver_calls().close(fd);

    EXPECT_GT(card.registers().request_count(), 0u);
    EXPECT_THAT(card.registers().log(), IsEmpty());
    EXPECT_THAT(card.qspi().flash().frames(), IsEmpty());
    EXPECT_THAT(card.bmc().commands(), IsEmpty());
    emulation.reset();
    emu::Emulator::instance().remove_all_cards();
}

// The far ends poll their cards on threads of their own; a card the emulator forgets stays theirs
// until they stop.
TEST(ServiceEmulationTest, AFarEndKeepsPollingACardTheEmulatorForgot) {
    testing::LogCapture log(spdlog::level::info);
    testing::TemporaryDirectory folder;
    auto emulation = emu::start_service_emulation(folder.path());
    emu::Emulator::instance().remove_all_cards();

    const auto description = emu::chip_description_path(folder.path() / "velna0");
    const auto logged = [&](const std::string& level, const std::string& text) {
        for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(5ms)) {
            const auto lines = log.lines_at(level);
            if (std::ranges::any_of(lines, [&](const auto& line) { return line.find(text) != std::string::npos; })) {
                return true;
            }
        }
        return false;
    };
    // Each description is read at a poll that then goes on to the card's port 0; the second one is
    // only read at a later poll, after the first poll has reached the card.
    std::ofstream(description) << "d2h 1 int:4\n";
    EXPECT_TRUE(logged("info", "program loaded from " + description.string()));
    const auto first_written = std::filesystem::last_write_time(description);
    std::ofstream(description) << "d2h 1 text:4\n";
    std::filesystem::last_write_time(description, first_written + 1s);
    EXPECT_TRUE(logged("warning", "Emulated DOV controller of " + (folder.path() / "velna0").string()));
    emulation.reset();
}

// Every event on the names of the folder, in order, from a watch set on it.
class FolderEvents {
public:
    explicit FolderEvents(const std::filesystem::path& folder)
        : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_ALL_EVENTS) < 0) {
            throw std::runtime_error("cannot watch " + folder.string());
        }
    }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;
    ~FolderEvents() { ::close(fd); }

    // What happened to `name` since the watch was set, as inotify masks; the events come in order.
    std::vector<std::uint32_t> of(const std::string& name) {
        alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
        for (ssize_t length; (length = ::read(fd, buffer.data(), buffer.size())) > 0;) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                if (event->len > 0) seen.emplace_back(event->name, event->mask);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        std::vector<std::uint32_t> masks;
        for (const auto& [seen_name, mask] : seen) {
            if (seen_name == name) masks.push_back(mask);
        }
        return masks;
    }

private:
    int fd;
    std::vector<std::pair<std::string, std::uint32_t>> seen;
};

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

// A start killed at any moment of making the cards leaves no half-made card behind: a new card comes
// into the folder by a rename of a file already written, and nothing is done under its name before.
TEST(ServiceEmulationTest, ANewCardsNameAppearsOnlyOnceTheCardIsWhole) {
    testing::TemporaryDirectory folder;
    FolderEvents events(folder.path());
    auto emulation = emu::start_service_emulation(folder.path());
    for (const std::string name : {"velna0", "velna1"}) {
        const std::vector<std::uint32_t> masks = events.of(name);
        ASSERT_FALSE(masks.empty()) << name;
        EXPECT_EQ(masks.front(), IN_MOVED_TO) << name << ": the first event is 0x" << std::hex << masks.front();
    }
    EXPECT_THAT(names_in(folder.path()), ::testing::ElementsAre("velna0", "velna1"));
    emulation.reset();
    emu::Emulator::instance().remove_all_cards();
}

// A whole card file made the way a folder's new cards are, by another process, at `path`.
void make_card(const std::filesystem::path& path) {
    emu::Emulator::instance().create_card(path);
    emu::Emulator::instance().remove_all_cards();
}

ino_t inode_of(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

bool logged(const testing::LogCapture& log, const std::string& level, const std::string& text) {
    return std::ranges::any_of(log.lines_at(level),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// What a making cut short left under a card's unfinished name stands for that card: the next start makes
// the cards that such files stand for and that are missing, so that the folder gets its whole set back,
// and removes those whose card exists; the cards there stay as they are.
TEST(ServiceEmulationTest, TheNextStartMakesTheCardsThatAMakingCutShortLeftUnfinished) {
    struct Case {
        const char* name;
        std::vector<std::string> cards;
        std::vector<std::string> unfinished;
        std::vector<std::string> after;
        std::vector<std::string> made_anew;
    };
    const Case cases[] = {
        {"cut short before it named any card", {}, {".velna0.unfinished", ".velna1.unfinished"}, {"velna0", "velna1"},
         {"velna0", "velna1"}},
        {"cut short after it named the first card", {"velna0"}, {".velna1.unfinished"}, {"velna0", "velna1"},
         {"velna1"}},
        {"a card's own file beside it", {"velna0", "velna1"}, {".velna0.unfinished"}, {"velna0", "velna1"}, {}},
        {"another card's in a folder with none", {}, {".velna3.unfinished"}, {"velna0", "velna1", "velna3"},
         {"velna3"}},
        // A card file being written has not taken its unfinished name yet: what stood for the card before
        // still does, and the file cut short is of no use.
        {"cut short while it wrote a card it made anew", {"velna0"}, {".velna1.unfinished", ".velna1.unfinished.new"},
         {"velna0", "velna1"}, {"velna1"}},
        {"cut short while it wrote the first card of a new set", {}, {".velna0.unfinished.new"}, {"velna0", "velna1"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory folder;
        std::vector<ino_t> card_files;
        for (const std::string& card : c.cards) {
            make_card(folder.path() / card);
            card_files.push_back(inode_of(folder.path() / card));
        }
        for (const std::string& leftover : c.unfinished) std::ofstream(folder.path() / leftover) << "cut short";

        testing::LogCapture log(spdlog::level::info);
        auto emulation = emu::start_service_emulation(folder.path());
        EXPECT_THAT(names_in(folder.path()), ::testing::ElementsAreArray(c.after));
        for (std::size_t card = 0; card < c.cards.size(); ++card) {
            EXPECT_EQ(inode_of(folder.path() / c.cards[card]), card_files[card]) << c.cards[card] << " was made again";
        }
        for (const std::string& card : c.made_anew) {
            EXPECT_TRUE(logged(log, "warning",
                               "Made emulated card " + (folder.path() / card).string() +
                                   " anew: a making cut short had left it unfinished as " +
                                   (folder.path() / ("." + card + ".unfinished")).string()))
                << card;
        }
        for (const std::string& leftover : c.unfinished) {
            if (leftover.ends_with(".unfinished.new") || c.made_anew.empty()) {
                EXPECT_TRUE(logged(log, "warning",
                                   "Removed " + (folder.path() / leftover).string() + ", left by a making cut short"))
                    << leftover;
            }
        }
        EXPECT_TRUE(logged(log, "info", "Running on " + std::to_string(c.after.size()) + " emulated cards"));
        emulation.reset();
        emu::Emulator::instance().remove_all_cards();
        // What it made are whole cards, which the next start takes as they are.
        EXPECT_NO_THROW(emu::start_service_emulation(folder.path()));
        emu::Emulator::instance().remove_all_cards();
    }
}

// A start refused for a card's settings changes no card: every card's settings are read and checked
// before the first is applied, and before any card is made or any leftover removed. Once applied, an
// earlier card's valid change of flash part would have erased its image above the smaller part.
TEST(ServiceEmulationTest, AStartRefusedForACardsSettingsChangesNoCard) {
    const std::uint64_t above_16_mib = 0x01000000;
    const std::vector<std::byte> image(4096, std::byte{0x3C});
    // velna0 with its image at 16 MiB, past what the smaller part it is given would keep.
    const auto card_with_an_image = [&](const std::filesystem::path& folder) {
        emu::Emulator::instance().create_card(folder / "velna0").qspi().flash().write_contents(
            emu::FlashImage::Primary, above_16_mib, image);
        emu::Emulator::instance().remove_all_cards();
    };
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;
    };
    const Case cases[] = {
        {"two cards", [&](const std::filesystem::path& folder) {
             card_with_an_image(folder);
             make_card(folder / "velna1");
         }},
        // The card that a making cut short left unfinished is not made, nor the file of no use removed.
        {"velna1 left unfinished by a making cut short", [&](const std::filesystem::path& folder) {
             card_with_an_image(folder);
             std::ofstream(folder / ".velna1.unfinished") << "cut short";
             std::ofstream(folder / ".velna1.unfinished.new") << "cut short";
         }},
        {"a folder without cards, which would get a new set", [](const std::filesystem::path&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory folder;
        c.prepare(folder.path());
        std::ofstream(folder.path() / "velna0.settings") << "flash_size_mbit 128\n";
        std::ofstream(folder.path() / "velna1.settings")
            << "# the card's flash part\n\nflash_bulk_erase_us 20000000\n\nflash_size_mbit 100\n";
        const std::vector<std::string> names_before = names_in(folder.path());
        const bool has_velna0 = std::filesystem::exists(folder.path() / "velna0");
        const std::string velna0_before = has_velna0 ? testing::written_stretches(folder.path() / "velna0") : "";

        EXPECT_EQ(testing::thrown_message<std::runtime_error>([&] { emu::start_service_emulation(folder.path()); }),
                  (folder.path() / "velna1.settings").string() +
                      " line 5: no flash part of that size, the parts have 128, 256, 512, 1024 or 2048 Mbit: "
                      "flash_size_mbit 100");
        emu::Emulator::instance().remove_all_cards();
        EXPECT_THAT(names_in(folder.path()), ::testing::ElementsAreArray(names_before));
        if (!has_velna0) continue;
        EXPECT_EQ(testing::written_stretches(folder.path() / "velna0"), velna0_before) << "velna0 was written";
        const auto velna0 = emu::EmulatedCard::open(folder.path() / "velna0");
        const emu::N25qFlash& flash = velna0->qspi().flash();
        EXPECT_EQ(flash.size(), emu::N25qFlash::default_size);
        if (flash.size() > above_16_mib) {
            EXPECT_EQ(flash.contents(emu::FlashImage::Primary, above_16_mib, image.size()), image);
        }
    }
}

// Anything under a card's name that is no whole card is refused, naming it, what is wrong with it, what
// to do and what the next start does then, before any card of the folder is made or driven.
TEST(ServiceEmulationTest, AnythingUnderACardsNameThatIsNoWholeCardIsRefusedByName) {
    const std::string remade_or_left_out =
        "rename it to .velna1.unfinished, and the next start makes that card anew; or move it out of the folder, "
        "and the next start runs on the other cards of the folder without it";
    const std::string remade_with_a_new_set =
        "rename it to .velna3.unfinished, and the next start makes that card anew, and velna0 and velna1 beside "
        "it as in a folder without cards; or move it out of the folder, and the next start makes new cards, as it "
        "does in a folder without any";
    const std::string moved_beside_a_card =
        "move it out of the folder, and the next start runs on the other cards of the folder without it";
    const std::string moved_alone =
        "move it out of the folder, and the next start makes new cards, as it does in a folder without any";
    const std::string no_identification = "its flash holds no identification that a card's factory writes";
    const auto sized = [](std::uint64_t size) {
        return [size](const std::filesystem::path& path) {
            std::ofstream{path};
            std::filesystem::resize_file(path, size);
        };
    };
    // A whole card beside the folder's names of cards, where nothing takes it for one.
    const auto linked_to_a_whole_card = [](const std::filesystem::path& path) {
        make_card(path.parent_path() / "card-elsewhere");
        std::filesystem::create_symlink(path.parent_path() / "card-elsewhere", path);
    };
    struct Case {
        const char* name;
        bool beside_a_card;
        std::function<void(const std::filesystem::path&)> make;
        std::string what_is_wrong;
        const std::string& what_to_do;
        const char* odd_name = nullptr;  // when not the card's name the case would give it
    };
    const Case cases[] = {
        {"cut short", true, sized(4096), "it holds 4096 bytes, a card 805306368", remade_or_left_out},
        {"a card cut short inside its failsafe image", true,
         [](const std::filesystem::path& path) {
             make_card(path);
             std::filesystem::resize_file(path, emu::layout::qspi_failsafe_offset + 4096);
         },
         "it holds 536875008 bytes, a card 805306368", remade_or_left_out},
        {"sized but never written", true, sized(emu::layout::file_size), no_identification, remade_or_left_out},
        {"random bytes at full size", true,
         [](const std::filesystem::path& path) {
             std::string bytes(emu::layout::qspi_state_size, '\0');
             for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
             std::ofstream file(path, std::ios::binary);
             file.seekp(static_cast<std::streamoff>(emu::layout::qspi_state_offset));
             file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
             file.close();
             std::filesystem::resize_file(path, emu::layout::file_size);
         },
         no_identification, remade_or_left_out},
        {"a lone card file cut short under another index", false, sized(4096),
         "it holds 4096 bytes, a card 805306368", remade_with_a_new_set, "velna3"},
        {"a link to /dev/zero", false,
         [](const std::filesystem::path& path) { std::filesystem::create_symlink("/dev/zero", path); },
         "it is a symbolic link, and a card is a regular file", moved_alone},
        {"a link to /dev/zero beside a card", true,
         [](const std::filesystem::path& path) { std::filesystem::create_symlink("/dev/zero", path); },
         "it is a symbolic link, and a card is a regular file", moved_beside_a_card},
        // Not followed, whatever it leads to: the start takes no card that it reaches through a link.
        {"a link to a whole card", false, linked_to_a_whole_card, "it is a symbolic link, and a card is a regular file",
         moved_alone},
        {"a link to a whole card beside a card", true, linked_to_a_whole_card,
         "it is a symbolic link, and a card is a regular file", moved_beside_a_card},
        // The hidden names are the start's own: it removes what stands there beside a card, and replaces
        // it when it makes the card. Something there that it did not make is none of its leftovers, and
        // is neither removed nor replaced, as under a card's name.
        {"a link to a whole card under the unfinished name of a missing card", true, linked_to_a_whole_card,
         "it is a symbolic link, and a card is a regular file", moved_beside_a_card, ".velna1.unfinished"},
        {"a link to a whole card under the unfinished name of a card there", true, linked_to_a_whole_card,
         "it is a symbolic link, and a card is a regular file", moved_beside_a_card, ".velna0.unfinished"},
        {"a link to a whole card under the name a new card is written under", true, linked_to_a_whole_card,
         "it is a symbolic link, and a card is a regular file", moved_beside_a_card, ".velna1.unfinished.new"},
        {"a directory under the unfinished name of a card that a new set makes", false,
         [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
         "it is a directory, and a card is a regular file", moved_alone, ".velna1.unfinished"},
        {"a FIFO", false, [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "it is a FIFO, and a card is a regular file", moved_alone},
        {"a FIFO beside a card", true,
         [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "it is a FIFO, and a card is a regular file", moved_beside_a_card},
        {"a directory", false, [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
         "it is a directory, and a card is a regular file", moved_alone},
        {"a directory beside a card", true,
         [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
         "it is a directory, and a card is a regular file", moved_beside_a_card},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory folder;
        if (c.beside_a_card) make_card(folder.path() / "velna0");
        const auto odd = folder.path() / (c.odd_name ? c.odd_name : c.beside_a_card ? "velna1" : "velna0");
        c.make(odd);
        const std::vector<std::string> before = names_in(folder.path());
        EXPECT_EQ(testing::thrown_message<emu::NotACardError>([&] { emu::start_service_emulation(folder.path()); }),
                  odd.string() + " is not an emulated card: " + c.what_is_wrong + "; " + c.what_to_do);
        EXPECT_THAT(names_in(folder.path()), ::testing::ElementsAreArray(before));
        emu::Emulator::instance().remove_all_cards();
    }
}

// Only "velna" and an index as the driver writes it names a card: a file under another name that only
// looks like one is no card, and the emulation neither refuses it nor makes cards beside it. The same
// holds for the hidden names: only a card's name there stands for a card a making left unfinished.
TEST(ServiceEmulationTest, NamesThatOnlyLookLikeACardsNameAreLeftAlone) {
    testing::TemporaryDirectory folder;
    make_card(folder.path() / "velna0");
    const std::vector<std::string> others = {".foo.unfinished",  ".velna-1.unfinished.new", ".velna.unfinished",
                                             ".velna01.unfinished", "velna-1", "velna01", "velna99999999999"};
    for (const std::string& name : others) std::ofstream(folder.path() / name) << name;
    testing::LogCapture log(spdlog::level::info);
    auto emulation = emu::start_service_emulation(folder.path());
    EXPECT_TRUE(logged(log, "info", "Running on 1 emulated cards"));
    std::vector<std::string> after = others;
    after.push_back("velna0");
    std::ranges::sort(after);
    EXPECT_THAT(names_in(folder.path()), ::testing::ElementsAreArray(after));
    emulation.reset();
    emu::Emulator::instance().remove_all_cards();
}

// The advice of a refusal holds when followed: only whole cards count as the folder's other cards, and
// when more than one entry is no card, it says that the next start refuses the others until they too are
// dealt with.
TEST(ServiceEmulationTest, TheAdviceOfARefusalCountsOnlyWholeCards) {
    const auto cut_short = [](const std::filesystem::path& path) {
        std::ofstream{path};
        std::filesystem::resize_file(path, 4096);
    };
    const std::string wrong = "it holds 4096 bytes, a card 805306368";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        std::string message;  // with {} for the folder
    };
    const Case cases[] = {
        {"two files cut short, no whole card",
         [&](const std::filesystem::path& folder) {
             cut_short(folder / "velna0");
             cut_short(folder / "velna1");
         },
         "{0}/velna0 is not an emulated card: " + wrong +
             "; rename it to .velna0.unfinished, and the next start makes that card anew, and velna1 beside it as in "
             "a folder without cards; or move it out of the folder, and the next start makes new cards, as it does "
             "in a folder without any; {0}/velna1 is no card either: the next start refuses it until it is dealt "
             "with too"},
        {"two files cut short beside a whole card",
         [&](const std::filesystem::path& folder) {
             make_card(folder / "velna0");
             cut_short(folder / "velna1");
             cut_short(folder / "velna2");
         },
         "{0}/velna1 is not an emulated card: " + wrong +
             "; rename it to .velna1.unfinished, and the next start makes that card anew; or move it out of the "
             "folder, and the next start runs on the other cards of the folder without it; {0}/velna2 is no card "
             "either: the next start refuses it until it is dealt with too"},
        {"a link and two files cut short",
         [&](const std::filesystem::path& folder) {
             std::filesystem::create_symlink("/dev/zero", folder / "velna0");
             cut_short(folder / "velna1");
             cut_short(folder / "velna2");
         },
         "{0}/velna0 is not an emulated card: it is a symbolic link, and a card is a regular file; move it out of "
         "the folder, and the next start makes new cards, as it does in a folder without any; {0}/velna1 and "
         "{0}/velna2 are no cards either: the next start refuses them until they are dealt with too"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory folder;
        c.make(folder.path());
        const std::vector<std::string> before = names_in(folder.path());
        EXPECT_EQ(testing::thrown_message<emu::NotACardError>([&] { emu::start_service_emulation(folder.path()); }),
                  fmt::format(fmt::runtime(c.message), folder.path().string()));
        EXPECT_THAT(names_in(folder.path()), ::testing::ElementsAreArray(before));
        emu::Emulator::instance().remove_all_cards();
    }
}

// Followed step by step, the advice for two files cut short in a folder without a whole card does what
// it says: the next start refuses the second, and once both are renamed, makes both cards anew.
TEST(ServiceEmulationTest, TheAdviceForTwoFilesThatAreNoCardHoldsWhenFollowed) {
    testing::TemporaryDirectory folder;
    for (const char* name : {"velna0", "velna1"}) {
        std::ofstream{folder.path() / name};
        std::filesystem::resize_file(folder.path() / name, 4096);
    }
    const auto refusal = [&] {
        const std::string message =
            testing::thrown_message<emu::NotACardError>([&] { emu::start_service_emulation(folder.path()); });
        emu::Emulator::instance().remove_all_cards();
        return message;
    };
    EXPECT_THAT(refusal(), ::testing::HasSubstr("rename it to .velna0.unfinished, and the next start makes that card "
                                                "anew, and velna1 beside it"));
    std::filesystem::rename(folder.path() / "velna0", folder.path() / ".velna0.unfinished");
    EXPECT_EQ(refusal(), (folder.path() / "velna1").string() +
                             " is not an emulated card: it holds 4096 bytes, a card 805306368; rename it to "
                             ".velna1.unfinished, and the next start makes that card anew, and velna0 beside it as "
                             "in a folder without cards; or move it out of the folder, and the next start makes new "
                             "cards, as it does in a folder without any");
    std::filesystem::rename(folder.path() / "velna1", folder.path() / ".velna1.unfinished");
    testing::LogCapture log(spdlog::level::info);
    auto emulation = emu::start_service_emulation(folder.path());
    for (const char* card : {"velna0", "velna1"}) {
        EXPECT_TRUE(logged(log, "warning", "Made emulated card " + (folder.path() / card).string() + " anew"))
            << card;
    }
    EXPECT_TRUE(logged(log, "info", "Running on 2 emulated cards"));
    EXPECT_THAT(names_in(folder.path()), ::testing::ElementsAre("velna0", "velna1"));
    emulation.reset();
    emu::Emulator::instance().remove_all_cards();
}

}  // namespace
}  // namespace vq
