// The claim on a log folder. A claim is a flock of its own open file, so a second claim in this very
// process stands for a second service: it finds the first in its way.

#include "service/logs/log_folder_claim.hpp"

#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/program_launch.hpp"
#include "tests/support/thrown_message.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

namespace vq {
namespace {

namespace fs = std::filesystem;
using testing::thrown_message;

// How a refusal names this process, which holds the first claim.
std::string this_process() {
    std::string command = testing::read_text_file("/proc/self/comm");
    if (command.ends_with('\n')) command.pop_back();
    return "another service, process " + std::to_string(::getpid()) + " (" + command + ")";
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// The claim outlives the call that made it, covers the folder under any name, and a refused claim leaves
// the folder as it found it.
TEST(LogFolderClaimTest, AFolderIsMadeWhenMissingAndHeldByOneClaimWhateverItsName) {
    const testing::TemporaryDirectory parent;
    const fs::path folder = parent.path() / "logs";
    claim_log_folder(folder);
    ASSERT_TRUE(fs::is_directory(folder));
    std::ofstream(folder / "velna.log") << "the first service's lines\n";
    const std::set<std::string> names = names_in(folder);

    const fs::path link = parent.path() / "link";
    fs::create_directory_symlink(folder, link);
    for (const fs::path& name : {folder, link}) {
        const std::string refusal = thrown_message<LogFolderHeldError>([&] { claim_log_folder(name); });
        EXPECT_EQ(refusal, "log folder " + name.string() + " is held by " + this_process() +
                               ": give this service a log folder of its own with --log-path, or stop that one first");
    }
    EXPECT_EQ(names_in(folder), names);
    EXPECT_EQ(testing::read_text_file(folder / "velna.log"), "the first service's lines\n");
}

// A link in the lock file's place could make a file wherever it points.
TEST(LogFolderClaimTest, ALinkInTheLockFilesPlaceIsRefusedAndNotFollowed) {
    const testing::TemporaryDirectory folder;
    const testing::TemporaryDirectory elsewhere;
    fs::create_symlink(elsewhere.path() / "made", folder.path() / log_folder_lock_name);

    EXPECT_THROW(claim_log_folder(folder.path()), std::system_error);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace vq
