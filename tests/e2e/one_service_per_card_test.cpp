// One service per card: a second program on the cards of a first one refuses to start, whatever
// socket and port it is given, while the first serves, while the first finishes a card at its stop and
// until the first process has ended, and a program starts on the cards of one that was killed. One
// service per log folder likewise: a second program on cards of its own but on the first's log folder
// refuses to start and leaves the first's log files as they are.

#include "tests/e2e/log_archive.hpp"
#include "tests/e2e/service_requests.hpp"
#include "tests/support/program_launch.hpp"
#include "tests/support/service_process.hpp"
#include "tests/support/written_stretches.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace vq {
namespace {

namespace http = boost::beast::http;
using testing::ServiceExit;
using testing::ServiceProcess;
using testing::ServiceSettings;
using testing::Transport;

// How long a refused program may take to end: a generous guard against a hang, no promise of speed.
constexpr auto bound = std::chrono::seconds(60);

// Where each card file of the folder has been written and what it holds there (written_stretches.hpp):
// a program that wrote to a card changes a line.
std::string card_contents(const std::filesystem::path& folder) {
    std::string contents;
    for (const std::string name : {"velna0", "velna1"}) {
        contents += name + ":\n" + testing::written_stretches(folder / name);
    }
    return contents;
}

// The second program's settings: on the first's cards, and on its socket, port and log folder or on
// its own.
struct Second {
    const char* name;
    bool on_the_firsts_socket_and_port;
};
constexpr Second second_programs[] = {{"on the first's socket, port and log folder", true},
                                      {"on a socket, port and log folder of its own", false}};

ServiceSettings second_settings(const ServiceProcess& first, const Second& second) {
    ServiceSettings settings{.emulation_directory = first.emulation_directory()};
    if (second.on_the_firsts_socket_and_port) {
        settings.port = first.port();
        settings.socket_path = first.socket_path();
        settings.log_directory = first.log_directory();
    }
    return settings;
}

// The log files of the folder by name: a program that set up its log there would
// have moved the first's current file on to velna.1.log.
std::set<std::string> log_files(const std::filesystem::path& folder) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.insert(entry.path().filename());
    return files;
}

// Starts the second program and expects its refusal: it ends by itself with status 1 and says which
// card the first holds, that the first's process holds it and what to do.
void expect_refused(const ServiceProcess& first, const Second& second) {
    SCOPED_TRACE(second.name);
    const std::set<std::string> logs_before = log_files(first.log_directory());
    ServiceProcess refused(second_settings(first, second));
    const std::optional<ServiceExit> exit = refused.wait_for(bound);
    ASSERT_TRUE(exit) << "the second program serves: " << refused.out();
    EXPECT_EQ(exit->status, 1) << exit->out << exit->err;
    const std::string message = "Failed to set up the service: card " +
                                (first.emulation_directory() / "velna0").string() +
                                " is held by another service, process " + std::to_string(first.process_id()) +
                                " (velna-service): wait for that process to end (a service that is stopping first "
                                "finishes the card in progress) or stop it, then start this one again";
    EXPECT_NE(exit->out.find(message), std::string::npos) << exit->out;
    // It got no further: it neither made nor opened cards, nor moved the first's log files on.
    EXPECT_EQ(exit->out.find("emulated card"), std::string::npos) << exit->out;
    EXPECT_EQ(log_files(first.log_directory()), logs_before);
}

// The card that the information lists first, which is also the first that an update writes.
std::string first_card_serial(const ServiceProcess& service) {
    const auto info =
        boost::json::parse(testing::ask(service, Transport::unix_socket, http::verb::get, "/v1/info/").body);
    return std::string(info.at("devices").at(0).at("serial").as_string());
}

TEST(OneServicePerCardTest, ASecondProgramRefusesTheCardsOfOneThatServes) {
    ServiceProcess first;
    ASSERT_TRUE(first.wait_until_serving()) << first.out() << first.err();
    // Every start sets the word at 0x28 (the receive error counters' reset) on each card: cleared here, so
    // that a second program that reached the cards would change it.
    const auto info =
        boost::json::parse(testing::ask(first, Transport::unix_socket, http::verb::get, "/v1/info/").body);
    for (const auto& device : info.at("devices").as_array()) {
        const std::string serial(device.at("serial").as_string());
        ASSERT_EQ(testing::ask(first, Transport::unix_socket, http::verb::post, "/v1/dev/" + serial + "/reg/40",
                               R"({"value": 0, "size": 1})").status,
                  200);
    }
    const std::string before = card_contents(first.emulation_directory());

    for (const Second& second : second_programs) {
        expect_refused(first, second);
        EXPECT_TRUE(first.running());
        EXPECT_TRUE(first.wait_until_serving(bound));
    }
    EXPECT_EQ(card_contents(first.emulation_directory()), before) << "a card was written";
    EXPECT_EQ(first.stop().status, 0);
}

// The first program is stopped while it erases a card for an FPGA update: its stop finishes that card,
// which takes as long as the erase (ten minutes here), while its listeners are closed and its socket
// file is gone at once. A second program is refused all that time. Once the first is killed, the
// kernel has let its cards go, and a program starts on them, on the same socket and port.
TEST(OneServicePerCardTest, ASecondProgramRefusesTheCardsOfOneThatStopsAndStartsOnceItIsKilled) {
    ServiceProcess first(ServiceSettings{.card_settings = "flash_bulk_erase_us 600000000\nflash_sector_erase_us 100\n"
                                                          "flash_subsector_erase_us 100\nflash_page_program_us 1\n"});
    ASSERT_TRUE(first.wait_until_serving()) << first.out() << first.err();
    const std::string serial = first_card_serial(first);
    web::test::Client update = testing::send_fpga_update(first, Transport::tcp, "VQ-9");
    ASSERT_TRUE(first.wait_for_output("[" + serial + "]: Erasing flash...")) << first.out();

    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait_for_output("Stopping: finishing the FPGA update of " + serial)) << first.out();
    ASSERT_TRUE(first.wait_for_output("Removed Unix socket '" + first.socket_path().string() + "'")) << first.out();

    for (const Second& second : second_programs) {
        expect_refused(first, second);
        ASSERT_TRUE(first.running()) << "the erase ended before the check: " << first.out();
    }

    first.signal(SIGKILL);
    EXPECT_EQ(first.wait().status, 128 + SIGKILL);
    ServiceProcess next(second_settings(first, second_programs[0]));
    ASSERT_TRUE(next.wait_until_serving()) << next.out() << next.err();
    EXPECT_EQ(first_card_serial(next), serial);
    EXPECT_EQ(next.stop().status, 0);
}

// The process's state as /proc shows it ("State:\tT (stopped)"): 'R', 'S', 'T', 'Z'...; '?' when it
// cannot be read.
char process_state(pid_t pid) {
    constexpr std::string_view key = "State:\t";
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key) && line.size() > key.size()) return line[key.size()];
    }
    return '?';
}

// The first program is held on its way out, in an exit handler that runs after its main has returned,
// past "Velna service exiting..." and the destruction of its static objects, as long as the end of a
// process can take (the stack traces still being named, a leak check). A second program is refused all
// that time; once the first has ended, a program starts on its cards.
TEST(OneServicePerCardTest, ASecondProgramRefusesTheCardsOfOneThatIsEndingUntilItHasEnded) {
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    // A sanitized program refuses a library loaded ahead of the sanitizer's unless told not to.
    const std::string with_preload =
        (sanitizer_options != nullptr ? std::string(sanitizer_options) + ":" : "") + "verify_asan_link_order=0";
    ServiceProcess first(ServiceSettings{
        .environment = {{"LD_PRELOAD", VELNA_EXIT_HOLD_LIBRARY}, {"ASAN_OPTIONS", with_preload}}});
    ASSERT_TRUE(first.wait_until_serving()) << first.out() << first.err();
    first.signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (process_state(first.process_id()) != 'T' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(process_state(first.process_id()), 'T') << first.out() << first.err();
    ASSERT_NE(first.out().find("Velna service exiting..."), std::string::npos) << first.out();

    for (const Second& second : second_programs) {
        expect_refused(first, second);
        ASSERT_EQ(process_state(first.process_id()), 'T');
    }

    first.signal(SIGCONT);
    EXPECT_EQ(first.wait().status, 0) << first.out() << first.err();
    ServiceProcess next(second_settings(first, second_programs[0]));
    ASSERT_TRUE(next.wait_until_serving()) << next.out() << next.err();
    EXPECT_EQ(next.stop().status, 0);
}

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const std::filesystem::path& path) {
    struct stat status{};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {.device = status.st_dev, .inode = status.st_ino};
}

// A second program on cards of its own and the log folder of a first that serves, on the first's port
// (where its start fails) or on a port of its own (where it would serve): it refuses to start before its
// log set-up would have moved the first's "velna.log" on to "velna.1.log". The first goes on writing the
// same file, which its log archive holds.
TEST(OneServicePerLogFolderTest, ASecondProgramRefusesTheLogFolderOfOneThatServesAndLeavesItsLogAsItIs) {
    ServiceProcess first;
    ASSERT_TRUE(first.wait_until_serving()) << first.out() << first.err();
    const std::filesystem::path log = first.log_directory() / "velna.log";

    for (const bool on_the_firsts_port : {true, false}) {
        SCOPED_TRACE(on_the_firsts_port ? "on the first's port" : "on a port of its own");
        const FileIdentity file_before = identity_of(log);
        const std::set<std::string> files_before = log_files(first.log_directory());
        const std::string lines_before = testing::read_text_file(log);

        ServiceSettings settings{.log_directory = first.log_directory()};
        if (on_the_firsts_port) settings.port = first.port();
        ServiceProcess refused(settings);
        const std::optional<ServiceExit> exit = refused.wait_for(bound);
        ASSERT_TRUE(exit) << "the second program serves: " << refused.out();
        EXPECT_EQ(exit->status, 1) << exit->out << exit->err;
        const std::string message = "Failed to set up the service: log folder " + first.log_directory().string() +
                                    " is held by another service, process " + std::to_string(first.process_id()) +
                                    " (velna-service): give this service a log folder of its own with "
                                    "--log-path, or stop that one first";
        EXPECT_NE(exit->out.find(message), std::string::npos) << exit->out;
        EXPECT_EQ(log_files(first.log_directory()), files_before);

        // The archive is made from the log file after this request's own line is written into it.
        const testing::Answer archive = testing::ask(first, Transport::unix_socket, http::verb::get, "/v1/info/logs/");
        ASSERT_EQ(archive.status, 200) << archive.body;
        EXPECT_EQ(identity_of(log), file_before) << "the first's log file was moved on";
        const std::string lines_after = testing::read_text_file(log);
        EXPECT_TRUE(lines_after.starts_with(lines_before)) << lines_after;
        EXPECT_NE(lines_after.find("Zipping logs to ", lines_before.size()), std::string::npos) << lines_after;
        const std::string archived = testing::archived_log(archive.body);
        EXPECT_TRUE(archived.starts_with(lines_before)) << archived;
        EXPECT_NE(archived.find("Zipping logs to ", lines_before.size()), std::string::npos) << archived;
    }
    EXPECT_EQ(first.stop().status, 0);
}

}  // namespace
}  // namespace vq
