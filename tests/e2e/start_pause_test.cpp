// The start-up's test seam in a run it was not meant for: pointed at anything but a fifo, it is
// ignored with a warning and the start goes on.

#include "service/app/start_pause.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/service_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

namespace vq {
namespace {

using testing::ServiceProcess;
using testing::ServiceSettings;

struct NotAFifo {
    const char* name;
    // Makes the path (or not) and answers the word of the warning.
    std::function<std::string(const std::filesystem::path&)> make;
};

void PrintTo(const NotAFifo& path, std::ostream* out) { *out << path.name; }

class StartPauseNotAFifoTest : public ::testing::TestWithParam<NotAFifo> {};

// Before, a file or a folder held the start-up at full CPU for the seam's two minutes; the bound
// below is half that.
TEST_P(StartPauseNotAFifoTest, IsIgnoredWithAWarning) {
    testing::TemporaryDirectory folder;
    const auto path = folder.path() / "pause";
    const std::string reason = GetParam().make(path);
    const std::string step = "servers";
    ServiceProcess process(ServiceSettings{.environment = {{start_pause_variable, step + ":" + path.string()}}});
    ASSERT_TRUE(process.wait_until_serving(std::chrono::seconds(60))) << process.out() << process.err();
    const std::string warning = "Ignoring " + std::string(start_pause_variable) + " at the start-up step '" + step +
                                "': '" + path.string() + "' " + reason;
    EXPECT_NE(process.out().find(warning), std::string::npos) << process.out();
    EXPECT_EQ(process.stop().status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StartPauseNotAFifoTest,
    ::testing::Values(NotAFifo{"RegularFile",
                               [](const std::filesystem::path& path) {
                                   std::ofstream(path) << "not a fifo\n";
                                   return std::string("is not a fifo");
                               }},
                      NotAFifo{"Folder",
                               [](const std::filesystem::path& path) {
                                   std::filesystem::create_directory(path);
                                   return std::string("is not a fifo");
                               }},
                      NotAFifo{"Missing",
                               [](const std::filesystem::path&) {
                                   return std::string("cannot be used: No such file or directory");
                               }}),
    [](const ::testing::TestParamInfo<NotAFifo>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vq
