#include "service/logs/log_zipper.hpp"

#include "service/logs/zip_error.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <zip.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq {
namespace {

namespace fs = std::filesystem;

// The entries of an archive by name, read back through libzip.
std::map<std::string, std::string> entries_of(const fs::path& archive) {
    int code = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (zip == nullptr) {
        ADD_FAILURE() << "not a readable archive: " << archive << " (libzip error " << code << ")";
        return {};
    }
    std::map<std::string, std::string> entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
        std::string data(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(file, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
        zip_fclose(file);
        entries.emplace(stat.name, std::move(data));
    }
    zip_discard(zip);
    return entries;
}

// The names in a folder, sorted, folders with a trailing slash.
std::vector<std::string> contents_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A log folder whose "velna.log" the default logger writes, beside a rotated log and the web
// server's log, and a temporary directory of its own (TMPDIR) to see what the archive leaves there.
class LogZipperTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velna-log-zipper-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fs::create_directories(log_directory());
        fs::create_directories(temporary());
        std::ofstream(log_directory() / "velna.1.log") << "rotated\n";
        std::ofstream(log_directory() / "velna-crow.log") << "web\n";

        if (const char* tmpdir = std::getenv("TMPDIR")) previous_tmpdir = tmpdir;
        ::setenv("TMPDIR", temporary().c_str(), 1);

        previous_logger = spdlog::default_logger();
        lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        lines->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
        auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_path().string(), true);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("zipper", spdlog::sinks_init_list{file, lines}));
    }

    void TearDown() override {
        spdlog::set_default_logger(previous_logger);
        if (previous_tmpdir) {
            ::setenv("TMPDIR", previous_tmpdir->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        fs::remove_all(root);
    }

    fs::path log_directory() const { return root / "logs"; }
    fs::path log_path() const { return log_directory() / "velna.log"; }
    fs::path temporary() const { return root / "tmp"; }
    LogZipper zipper() const { return LogZipper(LogSettings{2, log_directory(), "velna.log"}); }
    std::vector<std::string> logged() const { return lines->last_formatted(); }

    fs::path root;
    std::optional<std::string> previous_tmpdir;
    std::shared_ptr<spdlog::logger> previous_logger;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> lines;
};

TEST_F(LogZipperTest, TheArchiveHoldsTheLogFileUpToThisRequest) {
    const fs::path archive = zipper().zip_logs();

    EXPECT_EQ(archive.filename(), "velna-logs.zip");
    EXPECT_EQ(archive.parent_path().parent_path(), temporary());
    EXPECT_EQ(fs::status(archive.parent_path()).permissions(), fs::perms::owner_all);
    const auto entries = entries_of(archive);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries.begin()->first, "logs/service/velna.log");
    EXPECT_NE(entries.begin()->second.find("Zipping logs to " + archive.generic_string()), std::string::npos)
        << entries.begin()->second;
}

// The first open of a process, held by the library that ctest preloads into these tests
// (tests/stubs/zip_open_hold) between the two statics that libzip 1.7 fills on it, lets an open of another
// thread in: a second archive made then is made from a half-filled libzip unless the first open is kept
// to itself. The hold ends as soon as the other open has been made, so the bound below only ends it where
// no other open can come; a machine too slow to reach the other open within it lets a fault through,
// but fails no sound code.
constexpr auto room_for_another_open = std::chrono::seconds(5);
// Bounds a wait that would hang on a fault; never reached otherwise.
constexpr auto hang_guard = std::chrono::seconds(60);

TEST_F(LogZipperTest, TwoArchivesMadeAtOnceAreTwoFiles) {
    using Arm = int (*)(long);
    using Wait = int (*)(long);
    const auto arm = reinterpret_cast<Arm>(::dlsym(RTLD_DEFAULT, "velna_zip_open_hold_arm"));
    const auto wait_held = reinterpret_cast<Wait>(::dlsym(RTLD_DEFAULT, "velna_zip_open_hold_wait"));
    if (arm == nullptr || wait_held == nullptr) {
        GTEST_SKIP() << "libzip's first open cannot be held: the hold's library is not preloaded, as ctest "
                        "preloads it for these tests";
    }
    if (arm(std::chrono::milliseconds(room_for_another_open).count()) == 0) {
        GTEST_SKIP() << "an archive was made before in this process, so libzip's first open is past: run the "
                        "test in a process of its own, as ctest does";
    }

    std::future<fs::path> first = std::async(std::launch::async, [this] { return zipper().zip_logs(); });
    const int held = wait_held(std::chrono::milliseconds(hang_guard).count());
    ASSERT_NE(held, -1) << "the first archive never opened";
    if (held == 0) {
        first.get();
        GTEST_SKIP() << "this libzip fills nothing through zip_source_make_command_bitmap on its first open "
                        "(it is not libzip 1.7), so that open was not held";
    }

    fs::path second;
    try {
        second = zipper().zip_logs();
    } catch (const ZipError& error) {
        first.wait();
        FAIL() << "the archive made while the first was being opened: " << error.what();
    }
    const fs::path made_first = first.get();
    EXPECT_NE(made_first, second);
    for (const fs::path& archive : {made_first, second}) {
        const auto entries = entries_of(archive);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_NE(entries.begin()->second.find("Zipping logs to " + archive.generic_string()), std::string::npos);
    }
}

TEST_F(LogZipperTest, AnArchiveThatCannotBeMadeIsAnErrorAndLeavesNothing) {
    const fs::path taken = temporary() / "velna-logs.zip";
    const fs::path moved_log = log_directory() / "moved.log";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::function<void()> zip;
        std::function<void()> undo;
        std::string reason;
        std::string logged;
    };
    const Case cases[] = {
        {"a directory in the archive's place", [&] { fs::create_directory(taken); },
         [&] { zipper().zip_logs_to(taken); }, [&] { fs::remove(taken); }, "Can't open file: File exists",
         "error Error creating zip: Can't open file: File exists"},
        {"a log file that cannot be read",
         [&] {
             fs::rename(log_path(), moved_log);
             fs::create_directory(log_path());
         },
         [&] { zipper().zip_logs(); },
         [&] {
             fs::remove(log_path());
             fs::rename(moved_log, log_path());
         },
         "Read error: Is a directory", "error Error writing zip: Read error: Is a directory"},
        {"a missing log file", [&] { fs::rename(log_path(), moved_log); }, [&] { zipper().zip_logs(); },
         [&] { fs::rename(moved_log, log_path()); }, "Log file does not exist: " + log_path().generic_string(),
         "warning Log file does not exist: " + log_path().generic_string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        const auto before = contents_of(temporary());

        try {
            c.zip();
            ADD_FAILURE() << "no error";
        } catch (const ZipError& error) {
            const ProblemDetail problem = error.to_problem();
            EXPECT_EQ(problem.type, "urn:problem-type:VQ:ZipError");
            EXPECT_EQ(problem.title, "Zip Error");
            EXPECT_EQ(problem.status, 500);
            EXPECT_EQ(problem.detail, "Zip error: " + c.reason);
            EXPECT_TRUE(problem.instance.starts_with("urn:zip:" + temporary().generic_string() + "/"))
                << problem.instance;
            EXPECT_TRUE(problem.instance.ends_with("/velna-logs.zip")) << problem.instance;
        }
        // Also what was in the archive's place is left as it was.
        EXPECT_EQ(contents_of(temporary()), before) << "an archive or its folder was left behind";
        EXPECT_EQ(logged().back(), c.logged);
        c.undo();
    }
}

}  // namespace
}  // namespace vq
