#include "service/device/version_probes.hpp"

#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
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
        std::vector<std::string> names;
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
        SdkVersionProbe probe(c.names);
        testing::LogCapture log;
        EXPECT_EQ(probe.version(), c.version);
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
        SdkVersionProbe probe({library});
        probe.version();
        EXPECT_EQ(::dlopen(library, RTLD_LAZY | RTLD_NOLOAD), nullptr);
    }
}

// A client library at a path the test installs and removes, looked for by one probe.
class LibraryInstalledLater : public ::testing::Test {
protected:
    void install() { std::filesystem::copy_file(VELNA_VERSION_TEXT_LIBRARY, library); }
    void remove() { std::filesystem::remove(library); }

    // Asks the probe `calls` times from eight threads at once; every answer must be `version`.
    void ask_from_many_threads(SdkVersionProbe& probe, int calls, const std::string& version) {
        std::vector<std::jthread> threads;
        std::atomic<int> wrong{0};
        for (int thread = 0; thread < 8; ++thread) {
            threads.emplace_back([&] {
                for (int call = 0; call < calls / 8; ++call) {
                    if (probe.version() != version) ++wrong;
                }
            });
        }
        threads.clear();
        EXPECT_EQ(wrong.load(), 0) << "answers other than " << version;
    }

    testing::TemporaryDirectory folder;
    const std::filesystem::path library = folder.path() / "libvelna.so";
};

// A dashboard polls the information route many times a second: each change of the library's state is
// logged once, not once per request.
TEST_F(LibraryInstalledLater, EachChangeIsLoggedOnceOverManyCalls) {
    SdkVersionProbe probe({library.string()}, std::chrono::steady_clock::duration::zero());
    testing::LogCapture log;
    const std::string missing = "Cannot load libvelna.so: " + library.string() + ": cannot open shared object file";
    const std::string found = "Client library " + library.string() + " found, version 9.8.7 stub";

    ask_from_many_threads(probe, 400, "Unknown (Library not found)");
    EXPECT_THAT(log.lines_at("error"), ElementsAre(StartsWith(missing)));
    EXPECT_THAT(log.lines_at("info"), IsEmpty());

    install();
    ask_from_many_threads(probe, 400, "9.8.7 stub");
    EXPECT_THAT(log.lines_at("error"), ElementsAre(StartsWith(missing)));
    EXPECT_THAT(log.lines_at("info"), ElementsAre(found));

    remove();
    ask_from_many_threads(probe, 400, "Unknown (Library not found)");
    EXPECT_THAT(log.lines_at("error"), ElementsAre(StartsWith(missing), StartsWith(missing)));

    install();
    EXPECT_EQ(probe.version(), "9.8.7 stub");
    EXPECT_THAT(log.lines_at("info"), ElementsAre(found, found));
}

// While the library is missing it is looked for again once a second, not at every call: a library
// installed meanwhile is answered as missing until a second has passed since the last search.
TEST_F(LibraryInstalledLater, AMissingLibraryIsLookedForAgainOnlyOnceASecondHasPassed) {
    std::chrono::steady_clock::time_point now{};
    SdkVersionProbe probe({library.string()}, SdkVersionProbe::default_missing_recheck, [&] { return now; });
    EXPECT_EQ(probe.version(), "Unknown (Library not found)");
    install();
    now += std::chrono::milliseconds(999);
    EXPECT_EQ(probe.version(), "Unknown (Library not found)");
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(probe.version(), "9.8.7 stub");
}

// While the library is missing the probe looks for it again only now and then; a library installed
// meanwhile is found all the same, without a new probe.
TEST_F(LibraryInstalledLater, IsFoundWithTheUsualRecheck) {
    SdkVersionProbe probe({library.string()});
    testing::LogCapture log;
    EXPECT_EQ(probe.version(), "Unknown (Library not found)");
    install();
    std::string version;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         (version = probe.version()) != "9.8.7 stub" && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(version, "9.8.7 stub");
    EXPECT_THAT(log.lines_at("error"), ElementsAre(StartsWith("Cannot load libvelna.so: ")));
}

}  // namespace
}  // namespace vq
