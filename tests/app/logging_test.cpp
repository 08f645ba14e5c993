#include "service/app/logging.hpp"

#include "service/hal/console_lines.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vq {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Each test runs in a process of its own: the "crow" logger and the adapter's handle stay for it.
class LoggingTest : public ::testing::Test {
protected:
    void TearDown() override {
        spdlog::drop("crow");
        spdlog::default_logger()->flush();
    }

    testing::LogCapture capture;
    testing::TemporaryDirectory folder;
};

TEST_F(LoggingTest, LevelNamesSetTheLevelOfBothLoggers) {
    struct Case {
        const char* name;
        std::int32_t level;
        spdlog::level::level_enum set;
    };
    const Case cases[] = {{"trace", 0, spdlog::level::trace}, {"debug", 1, spdlog::level::debug},
                          {"info", 2, spdlog::level::info},   {"warn", 3, spdlog::level::warn},
                          {"error", 4, spdlog::level::err}};
    for (const Case& c : cases) {
        spdlog::drop("crow");
        const LogSettings settings = configure_logger(c.name, folder.path() / c.name, true);
        EXPECT_EQ(settings.level, c.level) << c.name;
        EXPECT_EQ(settings.log_directory, folder.path() / c.name);
        EXPECT_EQ(settings.log_file_name, "velna.log");
        EXPECT_EQ(spdlog::default_logger()->level(), c.set) << c.name;
        EXPECT_EQ(spdlog::get("crow")->level(), c.set) << c.name;
    }
    // A name outside the five changes nothing.
    spdlog::drop("crow");
    EXPECT_EQ(configure_logger("verbose", folder.path() / "other", true).level, 0);
    EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::err);
}

TEST_F(LoggingTest, FilesGoToTheMissingDirectoryAndTheDebugLineNamesIt) {
    const auto directory = folder.path() / "a" / "b" / "logs";
    configure_logger("debug", directory, true);
    SPDLOG_WARN("a warning for the file");
    spdlog::default_logger()->flush();

    const std::string text = read_file(directory / "velna.log");
    EXPECT_NE(text.find("Starting to log to: " + directory.generic_string()), std::string::npos) << text;
    // The source location goes with every line of the service.
    EXPECT_NE(text.find("[logging_test.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find("a warning for the file"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(directory / "velna-crow.log"));
}

TEST_F(LoggingTest, EachStartRotatesTheFilesOfThePreviousRun) {
    const auto directory = folder.path();
    for (const std::string stem : {"velna", "velna-crow"}) {
        std::ofstream(directory / (stem + ".log")) << "previous run\n";
        for (int i = 1; i <= 3; ++i) std::ofstream(directory / (stem + "." + std::to_string(i) + ".log")) << "older " << i << "\n";
    }
    configure_logger("info", directory, true);
    for (const char* stem : {"velna", "velna-crow"}) {
        const std::string base = stem;
        EXPECT_EQ(read_file(directory / (base + ".1.log")), "previous run\n") << stem;
        EXPECT_EQ(read_file(directory / (base + ".3.log")), "older 2\n") << "at most three older files: " << stem;
        EXPECT_FALSE(std::filesystem::exists(directory / (base + ".4.log"))) << stem;
        EXPECT_EQ(read_file(directory / (base + ".log")), "") << stem;
    }
}

TEST_F(LoggingTest, TheAdapterWritesOnlyToTheCrowFileAtItsLevel) {
    configure_logger("warn", folder.path(), true);
    CrowLogAdapter adapter;
    adapter.log("an info line of the server", web::LogLevel::Info);
    adapter.log("a warning of the server", web::LogLevel::Warning);
    adapter.log("a critical line of the server", web::LogLevel::Critical);
    adapter.log("beyond critical", static_cast<web::LogLevel>(9));
    spdlog::get("crow")->flush();

    const std::string crow = read_file(folder.path() / "velna-crow.log");
    EXPECT_EQ(crow.find("an info line"), std::string::npos);
    EXPECT_EQ(crow.find("beyond critical"), std::string::npos);
    EXPECT_NE(crow.find("[crow] [warning] a warning of the server"), std::string::npos) << crow;
    EXPECT_NE(crow.find("[crow] [critical] a critical line of the server"), std::string::npos) << crow;
    // Nothing of the server reaches the default logger.
    EXPECT_TRUE(capture.lines().empty());
}

// Whether this process holds `file` open on a descriptor that is closed on exec; nullopt when it does
// not hold it open.
std::optional<bool> held_close_on_exec(const std::filesystem::path& file) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == file) {
            return (::fcntl(std::stoi(entry.path().filename().string()), F_GETFD) & FD_CLOEXEC) != 0;
        }
    }
    return std::nullopt;
}

// A program that the service starts must not inherit the log files, at the start or after a rotation.
TEST_F(LoggingTest, TheLogFilesAreClosedOnExecAlsoAfterARotation) {
    configure_logger("info", folder.path(), true);
    const auto velna_log = std::filesystem::canonical(folder.path()) / "velna.log";
    const auto crow_log = std::filesystem::canonical(folder.path()) / "velna-crow.log";
    EXPECT_EQ(held_close_on_exec(velna_log), true);
    EXPECT_EQ(held_close_on_exec(crow_log), true);

    // Past the size of a file: the logger opens the file anew.
    const std::string line(1024, 'x');
    for (std::size_t written = 0; written <= log_file_max_size; written += line.size()) {
        spdlog::get("crow")->warn(line);
    }
    ASSERT_TRUE(std::filesystem::exists(folder.path() / "velna-crow.1.log"));
    EXPECT_EQ(held_close_on_exec(crow_log), true);
}

// Until the file holds the text, for at most `limit`.
bool written_within(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit) {
    for (const auto deadline = std::chrono::steady_clock::now() + limit;
         read_file(file).find(text) == std::string::npos;) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What a crash would leave in the files: a warning (of the service, or of the HTTP layer through the
// adapter) is there as soon as it is logged, nothing flushed by hand; an info line once the flusher has
// run, which it does every second. Without the flusher the line never comes, so the bound is only what
// the test gives a hang: a busy machine may hold the flushing thread back for seconds.
TEST_F(LoggingTest, WarningsAreWrittenAtOnceAndOtherLinesByTheTimedFlush) {
    constexpr std::chrono::seconds a_hang{60};
    configure_logger("info", folder.path(), true);
    CrowLogAdapter adapter;
    const auto velna_log = folder.path() / "velna.log";
    const auto crow_log = folder.path() / "velna-crow.log";

    SPDLOG_WARN("a warning of the service");
    adapter.log("a warning of the server", web::LogLevel::Warning);
    EXPECT_NE(read_file(velna_log).find("a warning of the service"), std::string::npos) << read_file(velna_log);
    EXPECT_NE(read_file(crow_log).find("a warning of the server"), std::string::npos) << read_file(crow_log);

    SPDLOG_INFO("an info line of the service");
    adapter.log("an info line of the server", web::LogLevel::Info);
    EXPECT_TRUE(written_within(velna_log, "an info line of the service", a_hang)) << read_file(velna_log);
    EXPECT_TRUE(written_within(crow_log, "an info line of the server", a_hang)) << read_file(crow_log);
}

// One of the process's descriptors (its standard output or error) sent into a pipe of the test's for as
// long as this lives.
class Redirected {
public:
    explicit Redirected(int descriptor) : descriptor_(descriptor), saved_(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0)) {
        int ends[2];
        if (saved_ < 0 || ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::system_error(errno, std::generic_category(), "redirect");
        }
        read_end_ = ends[0];
        ::dup2(ends[1], descriptor_);
        ::close(ends[1]);
    }
    Redirected(const Redirected&) = delete;
    Redirected& operator=(const Redirected&) = delete;
    ~Redirected() {
        ::dup2(saved_, descriptor_);
        ::close(saved_);
        ::close(read_end_);
    }

    // What reached the pipe until it had `text`, or until `limit` passed.
    std::string until(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            take_what_is_there();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (taken_.find(text) != std::string::npos || left.count() <= 0) return taken_;
            pollfd readable{.fd = read_end_, .events = POLLIN, .revents = 0};
            ::poll(&readable, 1, static_cast<int>(left.count()));
        }
    }

    // What reached the pipe so far.
    std::string taken() {
        take_what_is_there();
        return taken_;
    }

private:
    void take_what_is_there() {
        std::array<char, 4096> chunk{};
        for (ssize_t got; (got = ::read(read_end_, chunk.data(), chunk.size())) > 0;) {
            taken_.append(chunk.data(), static_cast<std::size_t>(got));
        }
    }

    int descriptor_;
    int saved_;
    int read_end_ = -1;
    std::string taken_;
};

// Every write fails, as to a log file on a full disk.
class FailingSink final : public spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg&) override { throw spdlog::spdlog_ex("No space left on device"); }
    void flush_() override {}
};

// spdlog reports an output that fails on standard error, in the caller's thread, and waits there for a
// console that does not read: the report goes out through the console's queue instead.
TEST_F(LoggingTest, AFailedOutputIsReportedThroughTheConsolesQueueNotOnStandardError) {
    constexpr std::chrono::milliseconds hang_guard{60000};
    const std::string report = "Failed to write a log line (1 failures so far): No space left on device";
    std::string on_the_console;
    std::string on_standard_error;
    {
        // gtest writes its failures on standard output too: until this scope ends, they would be lost.
        Redirected console(STDOUT_FILENO);
        Redirected standard_error(STDERR_FILENO);
        // The program's default logger, as spdlog makes it, with an output that fails.
        spdlog::set_default_logger(std::make_shared<spdlog::logger>(
            "", spdlog::sinks_init_list{std::make_shared<spdlog::sinks::stdout_color_sink_mt>(),
                                        std::make_shared<FailingSink>()}));
        configure_logger("info", folder.path(), true);
        SPDLOG_INFO("a line that one output fails to write");
        on_the_console = console.until(report, hang_guard);
        on_standard_error = standard_error.taken();
    }
    EXPECT_NE(on_the_console.find("a line that one output fails to write"), std::string::npos) << on_the_console;
    EXPECT_NE(on_the_console.find(report), std::string::npos) << on_the_console;
    EXPECT_EQ(on_standard_error, "");
}

// Each line of `text` that holds `what`.
std::vector<std::string> lines_holding(const std::string& text, const std::string& what) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(what) != std::string::npos) found.push_back(line);
    }
    return found;
}

// Every logger that the set-up makes, and the default logger it takes over, marks a record's further
// lines and escapes its carriage returns, in every output: the files, the console (the card layers'
// bare lines included).
TEST_F(LoggingTest, EveryLoggerOfTheSetUpMarksTheFurtherLinesOfARecord) {
    constexpr std::chrono::milliseconds hang_guard{60000};
    const std::string forged = "[2026-01-01 00:00:00.000] [error] [main.cpp:1] FORGED by a client";
    std::string on_the_console;
    {
        Redirected console(STDOUT_FILENO);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>(
            "", spdlog::sinks_init_list{std::make_shared<spdlog::sinks::stdout_color_sink_mt>()}));
        configure_logger("info", folder.path(), true);
        SPDLOG_WARN("of the service: a\r\n{}", forged);
        CrowLogAdapter().log("of the server: a\r\n" + forged, web::LogLevel::Warning);
        hal::write_console_line("bare: a\r\n" + forged + " alone");
        on_the_console = console.until(" alone\n", hang_guard);
    }
    const std::string marked = "    " + forged;
    EXPECT_EQ(lines_holding(read_file(folder.path() / "velna.log"), "FORGED"), std::vector{marked});
    EXPECT_EQ(lines_holding(read_file(folder.path() / "velna-crow.log"), "FORGED"), std::vector{marked});
    EXPECT_EQ(lines_holding(on_the_console, "FORGED"), (std::vector{marked, marked + " alone"})) << on_the_console;
    EXPECT_NE(read_file(folder.path() / "velna.log").find("] of the service: a\\r\n"), std::string::npos);
    EXPECT_NE(read_file(folder.path() / "velna-crow.log").find("] of the server: a\\r\n"), std::string::npos);
    EXPECT_NE(on_the_console.find("\nbare: a\\r\n"), std::string::npos) << on_the_console;
}

}  // namespace
}  // namespace vq
