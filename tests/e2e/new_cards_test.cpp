// A first start on an empty emulation folder makes its two cards as a set: killed at any moment while
// it names them, it leaves every card of the set whole, under its name or under its unfinished one, and
// the next start runs on the whole set, saying which card it made anew.

#include "tests/e2e/service_requests.hpp"
#include "tests/support/service_process.hpp"

#include <boost/beast/http/verb.hpp>

#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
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

struct KillPoint {
    const char* name;
    // VELNA_TEST_KILL_AT_RENAME of the preloaded library.
    const char* rename;
};

// As it names the second card, where a kill once left a one-card folder; and right after it named the
// first, when that card must be whole already, its FPGA design written, although the program never got
// further.
constexpr KillPoint kill_points[] = {{"as it names the second card", "before:velna1"},
                                     {"once it has named the first card", "after:velna0"}};

TEST(NewCardsTest, AStartKilledWhileItNamesItsNewCardsLeavesTheWholeSetToTheNextStart) {
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    // A sanitized program refuses a library loaded ahead of the sanitizer's unless told not to.
    const std::string with_preload =
        (sanitizer_options != nullptr ? std::string(sanitizer_options) + ":" : "") + "verify_asan_link_order=0";
    for (const KillPoint& kill_point : kill_points) {
        SCOPED_TRACE(kill_point.name);
        ServiceProcess first(ServiceSettings{.environment = {{"LD_PRELOAD", VELNA_KILL_AT_RENAME_LIBRARY},
                                                             {"ASAN_OPTIONS", with_preload},
                                                             {"VELNA_TEST_KILL_AT_RENAME", kill_point.rename}}});
        const auto killed = first.wait();
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
        const std::filesystem::path cards = first.emulation_directory();
        EXPECT_THAT(names_in(cards), ::testing::ElementsAre(".velna1.unfinished", "velna0"));

        ServiceProcess next(ServiceSettings{.emulation_directory = cards});
        ASSERT_TRUE(next.wait_until_serving()) << next.out() << next.err();
        const auto info = testing::ask(next, Transport::unix_socket, boost::beast::http::verb::get, "/v1/info/");
        EXPECT_EQ(info.status, 200) << info.body;
        // Both cards carry the design that a new card's FPGA is programmed with.
        EXPECT_EQ(occurrences(info.body, "\"24.1.0\""), 2u) << info.body;
        const auto exit = next.stop();
        EXPECT_EQ(exit.status, 0) << exit.out << exit.err;
        EXPECT_THAT(exit.out, ::testing::HasSubstr("Running on 2 emulated cards"));
        EXPECT_THAT(exit.out, ::testing::HasSubstr("Made emulated card " + (cards / "velna1").string() +
                                                   " anew: a making cut short had left it unfinished as " +
                                                   (cards / ".velna1.unfinished").string()));
        EXPECT_THAT(names_in(cards), ::testing::ElementsAre("velna0", "velna1"));
    }
}

}  // namespace
}  // namespace vq
