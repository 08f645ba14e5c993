#include "service/app/console_sink.hpp"

#include "tests/support/detached_work.hpp"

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

// Everything the console gets until its write end is closed, read on a thread of its own: a test that
// fails before it closes the write end is not held up by the read.
std::future<std::string> read_all_of(std::shared_ptr<UnreadConsole> console) {
    return testing::detached([console = std::move(console)] { return console->read_all(); });
}

// More lines than the pipe and the queue hold together: logging them returns all the same, and the
// console, reading again, gets the lines in order, with each gap said where it is and as large as it is.
TEST(ConsoleSinkTest, AConsoleThatDoesNotReadLosesLinesAndIsToldHowMany) {
    const auto console = std::make_shared<UnreadConsole>();
    // Long enough for every line to go out once the console reads: the test does not race the limit.
    auto logger = console_logger(console->write_end, hang_guard);
    const std::string padding(1000, '.');
    const int lines = static_cast<int>(console_queue_capacity / padding.size()) + 200;

    auto logging = testing::detached([logger, lines, padding] {
        for (int i = 0; i < lines; ++i) logger->info("line {} {}", i, padding);
    });
    ASSERT_EQ(logging.wait_for(hang_guard), std::future_status::ready) << "the logger waits for the console";

    auto reading = read_all_of(console);
    ASSERT_TRUE(testing::ends_within(std::move(logger), hang_guard));
    console->close_write_end();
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

// Lines are logged while the console reads nothing, then it reads: with its write end blocking, or made
// non-blocking by whoever started the program (a write then fails with EAGAIN whenever the pipe is
// full), the console gets every line, none left out, the queued ones during the end.
TEST(ConsoleSinkTest, AConsoleThatReadsLateGetsEveryLineBlockingOrNot) {
    const std::string padding(1000, '.');
    for (const bool non_blocking : {false, true}) {
        const auto console = std::make_shared<UnreadConsole>();
        if (non_blocking) {
            ASSERT_EQ(::fcntl(console->write_end, F_SETFL, O_NONBLOCK), 0);
        }
        auto logger = console_logger(console->write_end, hang_guard);
        // Many times what the pipe holds, far less than the queue does.
        for (int i = 0; i < 100; ++i) logger->info("line {} {}", i, padding);

        auto reading = read_all_of(console);
        ASSERT_TRUE(testing::ends_within(std::move(logger), hang_guard))
            << "the end hangs; non-blocking: " << non_blocking;
        console->close_write_end();
        ASSERT_EQ(reading.wait_for(hang_guard), std::future_status::ready);
        std::istringstream read(reading.get());
        int expected = 0;
        for (std::string line; std::getline(read, line); ++expected) {
            ASSERT_EQ(line, "line " + std::to_string(expected) + " " + padding) << "non-blocking: " << non_blocking;
        }
        EXPECT_EQ(expected, 100) << "non-blocking: " << non_blocking;
    }
}

// The end gives the lines still queued a bounded time, however the console goes: one that never reads
// keeps the end no longer than its limit of a few seconds. The bound is a fixed one, many times that
// limit so that a busy machine meets it, and half of what a limit of half a minute would take.
TEST(ConsoleSinkTest, AConsoleThatNeverReadsHoldsTheEndOnlyForItsLimit) {
    constexpr std::chrono::seconds far_past_the_limit{15};
    const UnreadConsole console;
    auto logger = console_logger(console.write_end);
    const std::string padding(1000, '.');
    for (int i = 0; i < 100; ++i) logger->info("line {} {}", i, padding);
    EXPECT_TRUE(testing::ends_within(std::move(logger), far_past_the_limit))
        << "the end waits for a console that never reads";
}

}  // namespace
}  // namespace vq
