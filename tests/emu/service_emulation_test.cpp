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

#include <sys/inotify.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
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

// What a making cut short leaves under its own name is removed at the next start, which makes the
// cards anew.
TEST(ServiceEmulationTest, TheNextStartRemovesWhatAMakingCutShortLeft) {
    testing::TemporaryDirectory folder;
    const auto leftover = folder.path() / ".velna0.unfinished";
    std::ofstream(leftover) << "cut short";
    auto emulation = emu::start_service_emulation(folder.path());
    EXPECT_THAT(names_in(folder.path()), ::testing::ElementsAre("velna0", "velna1"));
    emulation.reset();
    emu::Emulator::instance().remove_all_cards();
}

// A file under a card's name that is no whole card, as a start cut short by older builds left, is
// refused by name, with what to do, before any card of the folder is driven.
TEST(ServiceEmulationTest, AFileUnderACardsNameThatIsNoWholeCardIsRefusedByName) {
    struct Case {
        const char* name;
        std::uint64_t size;
        const char* what_is_wrong;
    };
    for (const auto& [name, size, what_is_wrong] :
         {Case{"cut short", 4096, "it holds 4096 bytes, a card 805306368"},
          Case{"sized but never written", emu::layout::file_size, "its flash has no identification"}}) {
        SCOPED_TRACE(name);
        testing::TemporaryDirectory folder;
        emu::Emulator::instance().create_card(folder.path() / "velna0");
        emu::Emulator::instance().remove_all_cards();
        const auto card = folder.path() / "velna1";
        std::ofstream{card};
        std::filesystem::resize_file(card, size);
        EXPECT_EQ(testing::thrown_message<emu::NotACardError>([&] { emu::start_service_emulation(folder.path()); }),
                  card.string() + " is not a whole emulated card (" + what_is_wrong +
                      "): remove it and start the service again, which makes new cards in a folder that has none");
        emu::Emulator::instance().remove_all_cards();
    }
}

}  // namespace
}  // namespace vq
