#include "service/device/version_probes.hpp"

#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>

#include <array>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vq {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(VersionProbes, DriverVersionIsTheFirstLineWithoutTrailingBlanks) {
    testing::TemporaryDirectory folder;
    const auto file = folder.path() / "version";
    struct Case {
        std::string contents;
        std::string version;
    };
    for (const Case& c : std::vector<Case>{{"1.2.3 \r\nnext line\n", "1.2.3"},
                                           {"  1.2.3\t\n", "  1.2.3"},
                                           {"4.5 beta", "4.5 beta"},
                                           {"", "Unknown (Null result)"},
                                           {" \t\r\n2.0\n", "Unknown (Null result)"}}) {
        SCOPED_TRACE(c.contents);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.contents;
        testing::LogCapture log;
        EXPECT_EQ(get_velna_driver_version(file), c.version);
        EXPECT_THAT(log.lines_at("error"), IsEmpty());
    }
}

TEST(VersionProbes, AMissingDriverIsNamedInTheLog) {
    testing::TemporaryDirectory folder;
    const auto file = folder.path() / "velna" / "version";
    testing::LogCapture log;
    EXPECT_EQ(get_velna_driver_version(file), "Unknown (Driver not found)");
    EXPECT_THAT(log.lines_at("error"), ElementsAre("Cannot find velna driver at: " + file.string()));
}

TEST(VersionProbes, SdkVersionFromTheFirstLibraryThatLoads) {
    struct Case {
        std::vector<std::string_view> names;
        std::string version;
        std::string error;  // the start of the one error line, or empty for none
    };
    const std::vector<Case> cases = {
        {{"libvelna-absent.so", VELNA_VERSION_TEXT_LIBRARY}, "9.8.7 stub", ""},
        {{VELNA_VERSION_NULL_LIBRARY, VELNA_VERSION_TEXT_LIBRARY}, "Unknown (Null result)", ""},
        {{VELNA_VERSION_MISSING_LIBRARY}, "Unknown (Symbol not found)", "Cannot locate get_version symbol: "},
        {{VELNA_VERSION_THROWS_LIBRARY}, "Unknown (Call failed)",
         "Error calling get_version: version table is corrupt"},
        {{"libvelna-absent.so", "/nonexistent/libvelna.so"}, "Unknown (Library not found)",
         "Cannot load libvelna.so: /nonexistent/libvelna.so: cannot open shared object file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        testing::LogCapture log;
        EXPECT_EQ(get_velna_sdk_version(c.names), c.version);
        const auto errors = log.lines_at("error");
        if (c.error.empty()) {
            EXPECT_THAT(errors, IsEmpty());
        } else {
            EXPECT_THAT(errors, ElementsAre(StartsWith(c.error)));
        }
    }
}

TEST(VersionProbes, NoLibraryStaysLoadedAfterAProbe) {
    for (const char* library : {VELNA_VERSION_TEXT_LIBRARY, VELNA_VERSION_MISSING_LIBRARY}) {
        SCOPED_TRACE(library);
        const std::array<std::string_view, 1> names = {library};
        get_velna_sdk_version(names);
        EXPECT_EQ(::dlopen(library, RTLD_LAZY | RTLD_NOLOAD), nullptr);
    }
}

}  // namespace
}  // namespace vq
