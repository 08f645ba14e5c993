// A start that makes cards does so as a set, and no kill leaves the folder with fewer cards in silence:
// killed right after any call that changes the folder, while it makes a new set or makes anew a card
// that a making cut short left unfinished, it leaves every card of the set whole under its name or
// stood for by the file under its unfinished name, and the next start runs on the whole set, saying
// which card it made anew and what it removed. A card file reaches the disk before it takes a name
// that a start acts on.

#include "tests/e2e/service_requests.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/service_process.hpp"

#include <boost/beast/http/verb.hpp>

#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vq {
namespace {

using testing::occurrences;
using testing::ServiceProcess;
using testing::ServiceSettings;
using testing::Transport;

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A start on the cards in `cards` with the library that watches the calls changing that folder: it
// records them in `calls` and, unless `kill_after` is 0, kills the program after that many.
ServiceSettings watched_start(const std::filesystem::path& cards, const std::filesystem::path& calls,
                              int kill_after) {
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    // A sanitized program refuses a library loaded ahead of the sanitizer's unless told not to.
    const std::string with_preload =
        (sanitizer_options != nullptr ? std::string(sanitizer_options) + ":" : "") + "verify_asan_link_order=0";
    ServiceSettings settings{.emulation_directory = cards,
                             .environment = {{"LD_PRELOAD", VELNA_FOLDER_CALLS_LIBRARY},
                                             {"ASAN_OPTIONS", with_preload},
                                             {"VELNA_TEST_FOLDER_CALLS_LOG", calls.string()}}};
    if (kill_after > 0) {
        settings.environment.emplace_back("VELNA_TEST_KILL_AFTER_FOLDER_CALL", std::to_string(kill_after));
    }
    return settings;
}

// Serves on two cards, both with the design that a new card's FPGA is programmed with.
void expect_two_factory_cards(ServiceProcess& service) {
    const auto info = testing::ask(service, Transport::unix_socket, boost::beast::http::verb::get, "/v1/info/");
    EXPECT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(occurrences(info.body, "\"24.1.0\""), 2u) << info.body;
}

// The start after a kill: it runs on the whole set, having made anew each card that a file under its
// unfinished name stands for, and removed what is of no use any more, saying so for each.
void expect_the_next_start_to_complete_the_set(const std::filesystem::path& cards) {
    const std::vector<std::string> left = names_in(cards);
    ServiceProcess next(ServiceSettings{.emulation_directory = cards});
    ASSERT_TRUE(next.wait_until_serving()) << next.out() << next.err();
    expect_two_factory_cards(next);
    const auto exit = next.stop();
    EXPECT_EQ(exit.status, 0) << exit.out << exit.err;
    EXPECT_THAT(exit.out, ::testing::HasSubstr("Running on 2 emulated cards"));
    for (const std::string& name : left) {
        const std::filesystem::path file = cards / name;
        if (name.ends_with(".unfinished.new")) {
            EXPECT_THAT(exit.out, ::testing::HasSubstr("Removed " + file.string() + ", left by a making cut short"));
        } else if (name.ends_with(".unfinished")) {
            const std::string card_name = name.substr(1, name.size() - 1 - std::string(".unfinished").size());
            const std::filesystem::path card = cards / card_name;
            EXPECT_THAT(exit.out,
                        ::testing::HasSubstr(std::ranges::binary_search(left, card_name)
                                                 ? "Removed " + file.string() + ", left by a making cut short, beside "
                                                 : "Made emulated card " + card.string() +
                                                       " anew: a making cut short had left it unfinished as " +
                                                       file.string()));
        }
    }
    EXPECT_THAT(names_in(cards), ::testing::ElementsAre("velna0", "velna1"));
}

// A folder of two cards from a start that was not cut short.
void make_two_cards(const std::filesystem::path& cards) {
    ServiceProcess maker(ServiceSettings{.emulation_directory = cards});
    ASSERT_TRUE(maker.wait_until_serving()) << maker.out() << maker.err();
    EXPECT_EQ(maker.stop().status, 0);
}

TEST(NewCardsTest, AStartKilledAfterAnyChangeToItsFolderLeavesTheWholeSetToTheNextStart) {
    struct Folder {
        const char* name;
        // Sets up the folder for a start, from an empty one or from the two cards of a start that ran.
        std::function<void(const std::filesystem::path&)> prepare;
    };
    const Folder folders[] = {
        {"an empty folder, which gets a new set",
         [](const std::filesystem::path& cards) {
             for (const auto& entry : std::filesystem::directory_iterator(cards)) std::filesystem::remove(entry);
         }},
        // What a start killed once it had named velna0 leaves; once a start had unlinked the file that says
        // velna1 is missing, a kill left the folder with one card and nothing saying so.
        {"a folder whose velna1 a making cut short left unfinished",
         [](const std::filesystem::path& cards) {
             if (!std::filesystem::exists(cards / "velna1")) make_two_cards(cards);
             std::filesystem::rename(cards / "velna1", cards / ".velna1.unfinished");
         }},
    };
    for (const Folder& folder : folders) {
        SCOPED_TRACE(folder.name);
        testing::TemporaryDirectory directory;
        const std::filesystem::path cards = directory.path() / "cards";
        std::filesystem::create_directories(cards);
        for (int kill_after = 1;; ++kill_after) {
            SCOPED_TRACE("killed after call " + std::to_string(kill_after));
            // A start makes a handful of changes; far more means the kill is never reached.
            ASSERT_LE(kill_after, 30);
            folder.prepare(cards);
            const std::filesystem::path calls = directory.path() / ("calls." + std::to_string(kill_after));
            ServiceProcess start(watched_start(cards, calls, kill_after));
            if (start.wait_until_serving()) {
                // Every call was made and none killed it: the kills before covered them all.
                expect_two_factory_cards(start);
                EXPECT_EQ(start.stop().status, 0);
                EXPECT_GT(kill_after, 1) << "no call changed the folder";
                break;
            }
            const auto killed = start.wait();
            ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
            SCOPED_TRACE("the calls made: " + ::testing::PrintToString(lines_of(calls)));
            expect_the_next_start_to_complete_the_set(cards);
            if (::testing::Test::HasFailure()) break;
        }
    }
}

// A power cut after a card file took a name that a start acts on must not leave that name on a file
// whose contents never reached the disk. Each new card is written under a name that no start takes
// for anything but a leftover, written to disk, then given its unfinished name, and given its card's
// name only once every card of the set is; the folder is written to disk after each card takes its
// name, so that the card has it when the start goes on.
TEST(NewCardsTest, ACardFileIsOnDiskBeforeItTakesANameThatAStartActsOn) {
    testing::TemporaryDirectory directory;
    const std::filesystem::path cards = directory.path() / "cards";
    const std::filesystem::path calls = directory.path() / "calls";
    ServiceProcess start(watched_start(cards, calls, 0));
    ASSERT_TRUE(start.wait_until_serving()) << start.out() << start.err();
    EXPECT_EQ(start.stop().status, 0);
    std::vector<std::string> renames_and_syncs;
    for (const std::string& line : lines_of(calls)) {
        if (line.starts_with("rename ") || line.starts_with("fsync ")) renames_and_syncs.push_back(line);
    }
    const auto renamed = [&](const std::string& from, const std::string& to) {
        return "rename " + (cards / from).string() + " " + (cards / to).string() + " synced";
    };
    const std::string folder_synced = "fsync " + cards.string();
    EXPECT_THAT(renames_and_syncs, ::testing::ElementsAre(renamed(".velna0.unfinished.new", ".velna0.unfinished"),
                                                          renamed(".velna1.unfinished.new", ".velna1.unfinished"),
                                                          renamed(".velna0.unfinished", "velna0"), folder_synced,
                                                          renamed(".velna1.unfinished", "velna1"), folder_synced))
        << ::testing::PrintToString(lines_of(calls));
}

}  // namespace
}  // namespace vq
