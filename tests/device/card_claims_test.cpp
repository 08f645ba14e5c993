// The claims on a folder's cards and on the folder itself. A claim is a flock of its own open file, so a
// second claim in this very process stands for a second service: it finds the first in its way.

#include "service/device/card_claims.hpp"

#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/program_launch.hpp"
#include "tests/support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vq {
namespace {

using testing::thrown_message;

// "another service, process <pid> (<command name>)", as the refusals name this process.
std::string this_process() {
    std::string command = testing::read_text_file("/proc/self/comm");
    if (command.ends_with('\n')) command.pop_back();
    return "another service, process " + std::to_string(::getpid()) + " (" + command + ")";
}

// Every card node of the folder is claimed, the first in name order named in a second claim's refusal,
// whatever else lies in the folder; a node that appears later is claimed by the next call; and the
// kernel lets each go with the claims that held it.
TEST(CardClaimsTest, ASecondClaimIsRefusedForEveryCardUntilTheFirstGoes) {
    const testing::TemporaryDirectory folder;
    for (const char* name : {"velna1", "velna0", "velna0.settings", "velnax", "notes"}) {
        std::ofstream(folder.path() / name) << name;
    }
    std::optional<device::CardClaims> first(std::in_place);
    first->claim_cards_in(folder.path());
    EXPECT_EQ(first->size(), 2u);

    device::CardClaims second;
    const std::string refusal =
        thrown_message<device::CardHeldError>([&] { second.claim_cards_in(folder.path()); });
    EXPECT_EQ(refusal, "card " + (folder.path() / "velna0").string() + " is held by " + this_process() +
                           ": wait for that process to end (a service that is stopping first finishes the card "
                           "in progress) or stop it, then start this one again");

    // Claimed by the next call, as the cards an emulation makes in an empty folder are.
    std::ofstream(folder.path() / "velna2") << "velna2";
    first->claim_cards_in(folder.path());
    EXPECT_EQ(first->size(), 3u);

    first.reset();
    second.claim_cards_in(folder.path());
    EXPECT_EQ(second.size(), 3u);
}

TEST(CardClaimsTest, AFolderIsHeldByOneClaimAtATimeAndMadeWhenMissing) {
    const testing::TemporaryDirectory parent;
    const std::filesystem::path folder = parent.path() / "cards";
    std::optional<device::FolderClaim> first(std::in_place, folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    const std::string refusal = thrown_message<device::CardHeldError>([&] { device::FolderClaim second(folder); });
    EXPECT_EQ(refusal, "the emulated cards in " + folder.string() + " are being set up by " + this_process() +
                           ": wait for that process to end or stop it, then start this one again");

    first.reset();
    device::FolderClaim second(folder);
}

}  // namespace
}  // namespace vq
