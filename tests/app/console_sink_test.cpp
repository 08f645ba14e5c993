#include "service/app/console_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>

namespace vq {
namespace {

// Bounds a wait that would hang on a console that holds up its caller; never reached otherwise.
constexpr auto hang_guard = std::chrono::seconds(60);

// A console as a pipe whose reader reads only when the test says so; the smallest pipe there is, so that
// a few lines fill it.
class UnreadConsole {
public:
    UnreadConsole() {
        // A write to a pipe whose reader has gone fails instead of ending the test's process.
        std::signal(SIGPIPE, SIG_IGN);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        read_end = ends[0];
        write_end = ends[1];
        ::fcntl(write_end, F_SETPIPE_SZ, 4096);
    }
    UnreadConsole(const UnreadConsole&) = delete;
    UnreadConsole& operator=(const UnreadConsole&) = delete;
    // Unless closed before, the write end stays open until the process ends: a writer that a sink's end
    // left blocked in it may still write, and must not reach whatever file would take its number.
    ~UnreadConsole() { ::close(read_end); }

    // Everything until the write end is closed.
    std::string read_all() const {
        std::string text;
        std::array<char, 4096> chunk{};
        for (;;) {
            const ssize_t got = ::read(read_end, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return text;
            text.append(chunk.data(), static_cast<std::size_t>(got));
        }
    }

    // Once no writer is left with it.
    void close_write_end() {
        ::close(write_end);
        write_end = -1;
    }

    int read_end = -1;
    int write_end = -1;
};

std::shared_ptr<spdlog::logger> console_logger(int descriptor,
                                               std::chrono::milliseconds drain_limit = console_drain_limit) {
    auto sink = std::make_shared<ConsoleSink>(descriptor, drain_limit);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    return std::make_shared<spdlog::logger>("console", sink);
}

// More lines than the pipe and the queue hold together: logging them returns all the same, and the
// console, reading again, gets the lines in order, with each gap said where it is and as large as it is.
TEST(ConsoleSinkTest, AConsoleThatDoesNotReadLosesLinesAndIsToldHowMany) {
    UnreadConsole console;
    // Long enough for every line to go out once the console reads: the test does not race the limit.
    auto logger = console_logger(console.write_end, hang_guard);
    const std::string padding(1000, '.');
    const int lines = static_cast<int>(console_queue_capacity / padding.size()) + 200;

    auto logging = std::async(std::launch::async, [&] {
        for (int i = 0; i < lines; ++i) logger->info("line {} {}", i, padding);
    });
    ASSERT_EQ(logging.wait_for(hang_guard), std::future_status::ready) << "the logger waits for the console";

    auto reading = std::async(std::launch::async, [&] { return console.read_all(); });
    logger.reset();
    console.close_write_end();
    ASSERT_EQ(reading.wait_for(hang_guard), std::future_status::ready);

    std::istringstream text(reading.get());
    const std::regex numbered(R"(line (\d+) \.+)");
    const std::regex left_out(R"(\[console\] (\d+) log lines left out here: the console did not take them)");
    int expected = 0;
    int gaps = 0;
    std::smatch match;
    for (std::string line; std::getline(text, line);) {
        if (std::regex_match(line, match, left_out)) {
            expected += std::stoi(match[1]);
            ++gaps;
        } else {
            ASSERT_TRUE(std::regex_match(line, match, numbered)) << line;
            ASSERT_EQ(std::stoi(match[1]), expected) << "a gap that was not said";
            ++expected;
        }
    }
    EXPECT_EQ(expected, lines);
    EXPECT_GE(gaps, 1);
}

// At the end the queued lines get their bounded chance: a console that takes them gets every one, and
// one that never reads does not keep the end waiting.
TEST(ConsoleSinkTest, TheEndWaitsForTheQueuedLinesOnlyWhileTheConsoleTakesThem) {
    const std::string padding(1000, '.');
    {
        UnreadConsole console;
        auto logger = console_logger(console.write_end, hang_guard);
        for (int i = 0; i < 100; ++i) logger->info("line {} {}", i, padding);

        auto reading = std::async(std::launch::async, [&] { return console.read_all(); });
        logger.reset();
        console.close_write_end();
        ASSERT_EQ(reading.wait_for(hang_guard), std::future_status::ready);
        const std::string read = reading.get();
        EXPECT_NE(read.find("line 99 "), std::string::npos);
        EXPECT_EQ(read.find("left out"), std::string::npos) << read;
    }
    const UnreadConsole console;
    auto logger = console_logger(console.write_end);
    for (int i = 0; i < 100; ++i) logger->info("line {} {}", i, padding);
    auto ending = std::async(std::launch::async, [&] { logger.reset(); });
    EXPECT_EQ(ending.wait_for(hang_guard), std::future_status::ready) << "the end waits for a console that never reads";
}

}  // namespace
}  // namespace vq
