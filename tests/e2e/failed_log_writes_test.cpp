// Log lines that cannot be written end neither the real program nor the card it is writing: a console
// piped into a reader that has gone away, and a log file that has reached the file-size limit.

#include "tests/e2e/service_requests.hpp"
#include "tests/support/erase_hold.hpp"
#include "tests/support/program_launch.hpp"
#include "tests/support/service_process.hpp"

#include <sys/resource.h>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace vq {
namespace {

namespace http = boost::beast::http;
using testing::ServiceProcess;
using testing::ServiceSettings;
using testing::Transport;

constexpr auto bound = std::chrono::seconds(60);
// A serial that no card has: asking for it is answered 404, and the answer's error is logged.
const std::string unknown_serial = "VELNA-nowhere";

// The status of the answer to a GET, or 0 when none came (the program ended on the way).
int status_of_get(const ServiceProcess& process, Transport transport, const std::string& target) {
    try {
        return testing::ask(process, transport, http::verb::get, target).status;
    } catch (const std::exception&) {
        return 0;
    }
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// The console's reader ends while an FPGA update with verification erases the first of two cards, as
// `velna-service | tee run.log` does when tee ends; then a request whose error is logged. The program
// answers that request and keeps serving, the update writes and verifies both cards and answers 200, and
// the log file holds every line that the console no longer took.
TEST(FailedLogWritesTest, AConsoleWithoutItsReaderEndsNeitherTheProgramNorTheUpdate) {
    ServiceProcess process(ServiceSettings{
        .card_settings = testing::quick_flash_settings + testing::EraseHold::setting(), .console_through_pipe = true});
    testing::EraseHold erase_hold(process.emulation_directory());
    ASSERT_TRUE(process.wait_until_serving()) << process.out();

    const testing::TemporaryDirectory folder;
    const auto image_file = testing::write_image_file(folder.path());
    auto running = std::async(std::launch::async, [&] {
        return testing::upload_fpga_image(process, Transport::tcp, image_file, folder.path(), "update", true);
    });
    ASSERT_TRUE(process.wait_for_output("Erasing flash...")) << process.out();
    process.end_console_reader();

    EXPECT_EQ(status_of_get(process, Transport::unix_socket, "/v1/health/" + unknown_serial), 404);
    erase_hold.release();
    ASSERT_EQ(running.wait_for(bound), std::future_status::ready);
    const testing::UploadAnswer update = running.get();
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
