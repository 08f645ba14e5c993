// Log lines that cannot be written end neither the real program nor the card it is writing: a console
// piped into a reader that has gone away, a console whose reader stops reading, and a log file that has
// reached the file-size limit.

#include "service/app/console_sink.hpp"
#include "tests/e2e/service_requests.hpp"
#include "tests/support/erase_hold.hpp"
#include "tests/support/program_launch.hpp"
#include "tests/support/service_process.hpp"

#include <sys/resource.h>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace vq {
namespace {

namespace http = boost::beast::http;
using testing::occurrences;
using testing::ServiceProcess;
using testing::ServiceSettings;
using testing::Transport;

// Bounds a hang, not a speed. The update that a test waits for (two cards, each with a small image written
// and read back, the flash taking no time) takes about 5 s on an idle machine, most of it the service's own
// pauses, and 15 s with two cards of 1 Gbit, whose 4,096 sector erases take most of the rest; the burst of
// requests and the program's end take less. On a machine with a load average of 40, each is a small share
// of this bound, and three bounds in a row stay within ctest's time for a test.
constexpr auto bound = std::chrono::seconds(240);
// A serial that no card has: asking for it is answered 404, and the answer's error is logged, on a line of
// its own. It is long, so that a burst of requests fills the console's pipe and queue with a few hundred
// requests rather than thousands, which a busy machine takes minutes to answer.
const std::string unknown_serial = "VELNA-nowhere-" + std::string(2000, 'z');

// The status of the answer to a GET, or 0 when none came (the program ended on the way).
int status_of_get(const ServiceProcess& process, Transport transport, const std::string& target) {
    try {
        return testing::ask(process, transport, http::verb::get, target).status;
    } catch (const std::exception&) {
        return 0;
    }
}

// An FPGA update with verification on a program whose console goes through a pipe that the test
// controls, held at the erase of its first card until the test releases it. The flash takes no time and
// the image is small: the test bounds a hang, and the update is the service's own work alone.
struct UpdateHeldAtItsErase {
    explicit UpdateHeldAtItsErase(const std::string& card_settings = {})
        : process{ServiceSettings{.card_settings = testing::instant_flash_settings + card_settings +
                                                   testing::EraseHold::setting(),
                                  .console_through_pipe = true}} {}

    ServiceProcess process;
    testing::EraseHold erase_hold{process.emulation_directory()};
    const testing::TemporaryDirectory folder;
    std::future<testing::UploadAnswer> running;

    // Once the program serves, starts the update over TCP and waits until `erasing` is on the console.
    ::testing::AssertionResult start(const std::string& erasing = "Erasing flash...") {
        if (!process.wait_until_serving()) return ::testing::AssertionFailure() << "not serving: " << process.out();
        running = std::async(std::launch::async, [this, image_file = testing::write_image_file(folder.path())] {
            return testing::upload_fpga_image(process, Transport::tcp, image_file, folder.path(), "update", true);
        });
        if (!process.wait_for_output(erasing)) return ::testing::AssertionFailure() << process.out();
        return ::testing::AssertionSuccess();
    }
};

// The console's reader ends while an FPGA update with verification erases the first of two cards, as
// `velna-service | tee run.log` does when tee ends; then a request whose error is logged. The program
// answers that request and keeps serving, the update writes and verifies both cards and answers 200, and
// the log file holds every line that the console no longer took.
TEST(FailedLogWritesTest, AConsoleWithoutItsReaderEndsNeitherTheProgramNorTheUpdate) {
    UpdateHeldAtItsErase held;
    ASSERT_TRUE(held.start());
    ServiceProcess& process = held.process;
    process.end_console_reader();

    EXPECT_EQ(status_of_get(process, Transport::unix_socket, "/v1/health/" + unknown_serial), 404);
    held.erase_hold.release();
    ASSERT_EQ(held.running.wait_for(bound), std::future_status::ready);
    const testing::UploadAnswer update = held.running.get();
    EXPECT_EQ(update.status, "200") << update.body;
    EXPECT_EQ(status_of_get(process, Transport::tcp, "/v1/info/"), 200);

    const auto exit = process.stop();
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(occurrences(exit.out, unknown_serial), 0u) << "the console's reader was still there";
    const std::string log = testing::read_text_file(process.log_directory() / "velna.log");
    EXPECT_NE(log.find(unknown_serial), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, "Image verified successfully"), 2u) << log;
    EXPECT_NE(log.find("Velna service exiting..."), std::string::npos) << log;
}

// The service's log as the files hold it, oldest first: the current file and those it rotated into.
constexpr std::array log_files{"velna.3.log", "velna.2.log", "velna.1.log", "velna.log"};

std::string every_log_line(const std::filesystem::path& log_directory) {
    std::string text;
    for (const char* name : log_files) {
        if (std::filesystem::exists(log_directory / name)) text += testing::read_text_file(log_directory / name);
    }
    return text;
}

std::size_t bytes_logged(const std::filesystem::path& log_directory) {
    std::size_t bytes = 0;
    for (const char* name : log_files) {
        std::error_code missing;
        const auto size = std::filesystem::file_size(log_directory / name, missing);
        if (!missing) bytes += size;
    }
    return bytes;
}

std::size_t lines_holding(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(what) != std::string::npos) ++count;
    }
    return count;
}

// Sends SIGTERM and waits for the program's end; a program that does not end is killed, so that the test
// ends with its failure.
std::optional<testing::ServiceExit> end_with_sigterm(ServiceProcess& process) {
    process.signal(SIGTERM);
    auto exit = process.wait_for(bound);
    if (!exit) process.signal(SIGKILL);
    return exit;
}

// A pipe holds 64 KiB unless someone made it larger.
constexpr std::size_t pipe_capacity = std::size_t{64} << 10;

// The console's reader stays but stops reading, as a terminal held with Ctrl-S or a pager that waits
// does, while an FPGA update with verification erases the first of two cards; then requests whose errors
// are logged, until more has been logged than the pipe and the console's queue hold together. Every
// request is answered, the update writes and verifies both cards and answers 200, a SIGTERM ends the
// program with the reader still not reading, and the log files hold every line.
TEST(FailedLogWritesTest, AConsoleWhoseReaderStopsReadingHoldsUpNothing) {
    constexpr std::size_t most_requests = 20000;
    UpdateHeldAtItsErase held;
    ASSERT_TRUE(held.start());
    ServiceProcess& process = held.process;
    process.pause_console_reader();

    // Errors are written to the files at once, so their size shows how much the console was given; the
    // margin is for lines of the burst still on their way to the console.
    const std::size_t overflowing =
        bytes_logged(process.log_directory()) + pipe_capacity + console_queue_capacity + (64u << 10);
    struct Burst {
        std::size_t sent = 0;
        std::size_t answered = 0;
    };
    auto burst = std::async(std::launch::async, [&] {
        Burst done;
        while (done.sent < most_requests && bytes_logged(process.log_directory()) < overflowing) {
            ++done.sent;
            if (status_of_get(process, Transport::unix_socket, "/v1/health/" + unknown_serial) != 404) break;
            ++done.answered;
        }
        return done;
    });
    const bool burst_ended = burst.wait_for(bound) == std::future_status::ready;
    held.erase_hold.release();
    const bool update_ended = held.running.wait_for(bound) == std::future_status::ready;
    if (!burst_ended || !update_ended) {
        // The program is held up: it goes first, and with it the requests that wait for it.
        process.signal(SIGKILL);
        FAIL() << "held up: the burst " << (burst_ended ? "ended" : "did not end") << ", the update "
               << (update_ended ? "ended" : "did not end");
    }
    const Burst done = burst.get();
    EXPECT_LT(done.sent, most_requests) << "the log never grew past what the console holds";
    EXPECT_EQ(done.answered, done.sent);
    const testing::UploadAnswer update = held.running.get();
    EXPECT_EQ(update.status, "200") << update.body;

    const auto exit = end_with_sigterm(process);
    ASSERT_TRUE(exit) << "no end within " << bound.count() << " s of SIGTERM";
    EXPECT_EQ(exit->status, 0);
    const std::string log = every_log_line(process.log_directory());
    EXPECT_EQ(lines_holding(log, unknown_serial), done.sent);
    EXPECT_EQ(occurrences(log, "Image verified successfully"), 2u);
    EXPECT_EQ(occurrences(log, "Stopping on signal"), 1u);
    EXPECT_NE(log.find("Velna service exiting..."), std::string::npos);
}

// Two cards with a 1 Gbit flash, which the service erases sector by sector with a line for the console
// for each sector, 2,048 a card: more than a pipe holds. The console's reader stops reading once the first
// of those lines has reached it, while an FPGA update with verification erases the first card: the update
// writes and verifies both cards and answers 200, a SIGTERM ends the program with the reader still not
// reading, and the sector lines, being the console's alone, are not in the log file.
TEST(FailedLogWritesTest, AConsoleWhoseReaderStopsHoldsUpNoSectorBySectorErase) {
    UpdateHeldAtItsErase held("flash_size_mbit 1024\n");
    // The line as it is, with no log pattern before it.
    ASSERT_TRUE(held.start("\nErasing sector 1 @ 0x0\n"));
    ServiceProcess& process = held.process;
    process.pause_console_reader();
    held.erase_hold.release();

    if (held.running.wait_for(bound) != std::future_status::ready) {
        // The program is held up: it goes first, and with it the update that waits for it.
        process.signal(SIGKILL);
        FAIL() << "the update did not end within " << bound.count() << " s";
    }
    const testing::UploadAnswer update = held.running.get();
    EXPECT_EQ(update.status, "200") << update.body;

    const auto exit = end_with_sigterm(process);
    ASSERT_TRUE(exit) << "no end within " << bound.count() << " s of SIGTERM";
    EXPECT_EQ(exit->status, 0);
    const std::string log = every_log_line(process.log_directory());
    EXPECT_EQ(occurrences(log, "Image verified successfully"), 2u) << log;
    EXPECT_EQ(occurrences(log, "Erasing sector"), 0u);
    EXPECT_NE(log.find("Velna service exiting..."), std::string::npos);
}

// The service's log file reaches the file-size limit, then a request whose error is logged: the write
// past the limit fails, and the program answers that request, keeps serving, goes on logging on its
// console and stops with 0.
TEST(FailedLogWritesTest, ALogFileAtTheFileSizeLimitEndsNothing) {
    ServiceProcess process(ServiceSettings{.console_through_pipe = true});
    ASSERT_TRUE(process.wait_until_serving()) << process.out();
    const auto log_file = process.log_directory() / "velna.log";
    // The file only grows: each line from here on lies past the limit.
    const auto limit = static_cast<rlim_t>(std::filesystem::file_size(log_file));
    rlimit file_size{};
    ASSERT_EQ(::prlimit(process.process_id(), RLIMIT_FSIZE, nullptr, &file_size), 0);
    file_size.rlim_cur = limit;
    ASSERT_EQ(::prlimit(process.process_id(), RLIMIT_FSIZE, &file_size, nullptr), 0);

    EXPECT_EQ(status_of_get(process, Transport::unix_socket, "/v1/health/" + unknown_serial), 404);
    EXPECT_EQ(status_of_get(process, Transport::tcp, "/v1/info/"), 200);

    const auto exit = process.stop();
    EXPECT_EQ(exit.status, 0);
    EXPECT_NE(exit.out.find(unknown_serial), std::string::npos) << exit.out;
    EXPECT_NE(exit.out.find("Velna service exiting..."), std::string::npos) << exit.out;
    EXPECT_LE(std::filesystem::file_size(log_file), limit);
}

}  // namespace
}  // namespace vq
