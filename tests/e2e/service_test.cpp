// The real velna-service program, run on emulated cards.

#include "emu/card_layout.hpp"
#include "tests/e2e/service_requests.hpp"
#include "tests/support/program_launch.hpp"
#include "tests/support/service_process.hpp"
#include "tests/support/temporary_group.hpp"
#include "tests/web/client.hpp"

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vq {
namespace {

using testing::occurrences;
using testing::ServiceExit;
using testing::ServiceProcess;
using testing::ServiceSettings;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

gid_t group_of(const std::filesystem::path& path) {
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_gid;
}

// Until the condition holds; false when the bound ran out first.
template <class Condition>
bool within(std::chrono::milliseconds bound, Condition condition) {
    for (const auto deadline = std::chrono::steady_clock::now() + bound; !condition();) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The same with a generous bound.
template <class Condition>
bool eventually(Condition condition) {
    return within(std::chrono::seconds(60), condition);
}

// Connects to the socket as the unprivileged user with the given supplementary groups: 0, or the
// error number of the refusal.
int connect_as_unprivileged_user(const std::filesystem::path& socket, const std::vector<gid_t>& groups) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(testing::unprivileged_gid) != 0 ||
            ::setuid(testing::unprivileged_uid) != 0) {
            ::_exit(255);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
        const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        ::_exit(result == 0 ? 0 : errno);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A TCP listener on 127.0.0.1 that holds a port for the test.
class TakenPort {
public:
    TakenPort() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd, 1);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        number = ntohs(address.sin_port);
    }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    ~TakenPort() { ::close(fd); }
    std::uint16_t port() const { return number; }

private:
    int fd;
    std::uint16_t number = 0;
};

// Binds a Unix socket at the path and closes it, leaving its file.
void leave_stale_socket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
    ::close(fd);
}

ServiceExit run_to_end(std::vector<std::string> arguments,
                       std::vector<std::pair<std::string, std::optional<std::string>>> environment = {}) {
    ServiceProcess process(ServiceSettings{.arguments = std::move(arguments), .environment = std::move(environment)});
    return process.wait();
}

TEST(ServiceCommandLineTest, HelpVersionAndErrorsEndBeforeAnythingIsBuilt) {
    const auto help = run_to_end({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: velna-service"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    const auto version = run_to_end({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "1.0.1\n");

    const auto refused = run_to_end({"--port", "0x50"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    const auto help_at = refused.err.find("Usage: velna-service");
    EXPECT_NE(refused.err.find("0x50"), std::string::npos) << refused.err;
    ASSERT_NE(help_at, std::string::npos) << refused.err;
    EXPECT_LT(refused.err.find("0x50"), help_at) << "the message comes before the help";
    EXPECT_NE(refused.err.find("Disable systemd logging", help_at), std::string::npos) << "the whole help";
}

TEST(ServiceCommandLineTest, WithoutAHomeDirectoryTheLogsGoBelowTheWorkingDirectory) {
    const auto version = run_to_end({"--version", "--log-path", "/tmp"}, {{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "1.0.1\n");
    EXPECT_EQ(version.err, "Failed to find home directory\n");

    ServiceProcess process(ServiceSettings{.arguments = std::vector<std::string>{"-h", "127.0.0.1", "-p", "0",
                                                                                 "--socket-path", "velna.sock",
                                                                                 "--no-systemd"},
                                           .environment = {{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}}});
    ASSERT_TRUE(process.wait_for_output("Starting server: internal")) << process.out() << process.err();
    const auto exit = process.stop();
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.err.starts_with("Failed to find home directory\n")) << exit.err;
    EXPECT_NE(testing::read_text_file(process.folder_path() / ".vq" / "logs" / "velna.log").find("Velna service exiting..."),
              std::string::npos);
}

TEST(ServiceRunTest, StartsOnTwoNewEmulatedCardsAndStopsOnSigterm) {
    ServiceProcess process;
    ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();
    // The socket belongs to the group "velna" where there is one; otherwise only its owner may use it.
    // Its new directory is reachable by every user and writable only by us.
    const group* velna = ::getgrnam("velna");
    const mode_t socket_mode = velna != nullptr ? 0660 : 0600;
    EXPECT_TRUE(eventually([&] { return mode_of(process.socket_path()) == socket_mode; }))
        << std::oct << mode_of(process.socket_path());
    EXPECT_EQ(mode_of(process.socket_path().parent_path()), 0755u);

    const auto exit = process.stop();
    EXPECT_EQ(exit.status, 0) << exit.out << exit.err;
    if (velna == nullptr) {
        EXPECT_NE(exit.out.find("The group 'velna' of the Unix socket '" + process.socket_path().string() +
                                "' is not usable, it does not exist"),
                  std::string::npos)
            << exit.out;
    }
    // The port as it was given: the line that names the port taken follows.
    EXPECT_NE(exit.out.find("Starting server version 1.0.1 on: 127.0.0.1:0\n"), std::string::npos) << exit.out;
    EXPECT_EQ(occurrences(exit.out, "Found velna device ["), 2u) << exit.out;
    EXPECT_TRUE(std::filesystem::exists(process.emulation_directory() / "velna0"));
    EXPECT_TRUE(std::filesystem::exists(process.emulation_directory() / "velna1"));
    // The program's one stop takes the signal: both servers finish as asked and the socket goes.
    const auto stopping = exit.out.find("Stopping on signal 15");
    const auto http = exit.out.find("Server 'http' finished successfully");
    const auto internal = exit.out.find("Server 'internal' finished successfully");
    const auto removed = exit.out.find("Removed Unix socket '" + process.socket_path().string() + "'");
    const auto finished = exit.out.find("All server threads finished");
    const auto exiting = exit.out.find("Velna service exiting...");
    ASSERT_NE(stopping, std::string::npos) << exit.out;
    ASSERT_NE(http, std::string::npos) << exit.out;
    ASSERT_NE(internal, std::string::npos) << exit.out;
    ASSERT_NE(removed, std::string::npos) << exit.out;
    ASSERT_NE(exiting, std::string::npos) << exit.out;
    EXPECT_LT(stopping, std::min(http, internal));
    EXPECT_LT(std::max(http, internal), finished);
    EXPECT_LT(finished, exiting);
    EXPECT_FALSE(std::filesystem::exists(process.socket_path()));

    // The lines are in the log folder; the framework's go only to its own file.
    const std::string log = testing::read_text_file(process.log_directory() / "velna.log");
    EXPECT_NE(log.find("Velna service exiting..."), std::string::npos);
    EXPECT_EQ(log.find("Server listening on"), std::string::npos);
    // Each of the service's own lines says where in the source it was written.
    const std::regex located(R"(^\[[^\]]+\] \[[a-z]+\] \[[a-z_]+\.[ch]pp:[0-9]+\] )");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_search(line, located)) << line;
    }
    EXPECT_NE(testing::read_text_file(process.log_directory() / "velna-crow.log").find("Server listening on"), std::string::npos);
}

// Whoever may use the internal socket may make a card reach any memory: only the members of its group
// (and its owner, and root) can connect.
TEST(ServiceRunTest, OnlyTheSocketsGroupCanConnect) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user, and making a group, needs root";
    testing::TemporaryGroup group;
    ServiceProcess process(ServiceSettings{.extra_arguments = {"--socket-group", group.name()}});
    ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();
    ASSERT_TRUE(eventually([&] { return mode_of(process.socket_path()) == 0660; }))
        << std::oct << mode_of(process.socket_path());
    EXPECT_EQ(group_of(process.socket_path()), group.gid());
    EXPECT_EQ(mode_of(process.socket_path().parent_path()), 0755u);

    // Other users may pass through the test's folder to the socket; the socket alone decides.
    ASSERT_EQ(::chmod(process.folder_path().c_str(), 0711), 0);
    EXPECT_EQ(connect_as_unprivileged_user(process.socket_path(), {group.gid()}), 0);
    EXPECT_EQ(connect_as_unprivileged_user(process.socket_path(), {}), EACCES);
    EXPECT_EQ(process.stop().status, 0);
}

// The lines that explain a crash are the last ones: after kill -9, warnings and errors written just
// before it are in the files, and the other lines have reached them within a second or so (up to 20 s
// here, for a machine with a load average of 40: far below a flush that came only every minute).
TEST(ServiceRunTest, TheLogKeepsTheLastLinesThroughAKill) {
    namespace http = boost::beast::http;
    ServiceProcess process;
    ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();
    const auto velna_log = process.log_directory() / "velna.log";
    const auto crow_log = process.log_directory() / "velna-crow.log";
    const auto holds = [](const std::filesystem::path& file, const std::string& text) {
        return testing::read_text_file(file).find(text) != std::string::npos;
    };

    // An info line of the service, and the HTTP layer's line for the request.
    ASSERT_EQ(testing::ask(process, testing::Transport::tcp, http::verb::post, "/v1/cluster/pair/witness",
                           R"({"name":"crash-witness"})")
                  .status,
              200);
    constexpr std::chrono::seconds a_few_flushes{20};
    EXPECT_TRUE(within(a_few_flushes, [&] { return holds(velna_log, "Got Pairing Request to crash-witness, ignoring..."); }))
        << testing::read_text_file(velna_log);
    EXPECT_TRUE(within(a_few_flushes, [&] { return holds(crow_log, "POST /v1/cluster/pair/witness"); }))
        << testing::read_text_file(crow_log);

    // An error line, logged before the answer is sent (its stack trace follows later, from the naming
    // thread); the kill follows the answer at once.
    ASSERT_EQ(testing::ask(process, testing::Transport::tcp, http::verb::get, "/v1/health/VELNA-000000/status/qsfp")
                  .status,
              404);
    // And a warning of the HTTP layer: its refusal of a request whose body's end is in doubt, logged
    // before the answer goes out.
    auto refused = web::test::Client::tcp(process.port());
    refused.send("POST /v1/cluster/pair/witness HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    ASSERT_EQ(refused.read().result_int(), 400u);
    process.signal(SIGKILL);
    EXPECT_EQ(process.wait().status, 128 + SIGKILL);
    const std::string log = testing::read_text_file(velna_log);
    EXPECT_NE(log.find("[error]"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to find serial: VELNA-000000 in known devices"), std::string::npos) << log;
    const std::string crow = testing::read_text_file(crow_log);
    EXPECT_NE(crow.find("[crow] [warning] Refused a request from 127.0.0.1:"), std::string::npos) << crow;
    EXPECT_NE(crow.find("with 400: a Transfer-Encoding in an HTTP/1.0 request"), std::string::npos) << crow;
}

TEST(ServiceRunTest, ACardThatCannotBeReadAfterDiscoveryDoesNotStopTheStart) {
    // The second card's BMC fails to read its last MAC address, which only the information request
    // of the start reads, not discovery.
    testing::TemporaryDirectory cards;
    std::ofstream(cards.path() / "velna1.settings") << "bmc_unreadable_board_info 46\n";
    ServiceProcess process(ServiceSettings{.emulation_directory = cards.path()});
    ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();

    namespace http = boost::beast::http;
    auto client = web::test::Client::tcp(process.port());
    const auto info = client.request(http::verb::get, "/v1/info/");
    EXPECT_EQ(info.result_int(), 500u) << info.body();
    EXPECT_NE(info.body().find("Error reading flash"), std::string::npos) << info.body();
    EXPECT_EQ(client.request(http::verb::get, "/v1/health/").result_int(), 200u);

    const auto exit = process.stop();
    EXPECT_EQ(exit.status, 0) << exit.out;
    EXPECT_NE(exit.out.find("Cannot read the cards' information at start-up: Error reading flash"), std::string::npos)
        << exit.out;
    // The port as it was given: the line that names the port taken follows.
    EXPECT_NE(exit.out.find("Starting server version 1.0.1 on: 127.0.0.1:0\n"), std::string::npos) << exit.out;
}

// Of errors answered at once, the error lines and the traces that the program logs after them come in
// any order: each trace names the one error line it explains, logged before it.
TEST(ServiceRunTest, EachTraceOfConcurrentErrorsNamesItsErrorLine) {
    constexpr int errors = 20;
    ServiceProcess process;
    ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();
    std::latch start(errors);
    std::vector<std::thread> askers;
    for (int asker = 0; asker < errors; ++asker) {
        askers.emplace_back([&] {
            auto client = web::test::Client::unix_socket(process.socket_path());
            start.arrive_and_wait();
            const auto answer = client.request(boost::beast::http::verb::get, "/v1/info/device/VELNA-ffffff/");
            EXPECT_EQ(answer.result_int(), 404u) << answer.body();
        });
    }
    for (std::thread& asker : askers) asker.join();
    // The program names every trace given before it ends.
    const ServiceExit exit = process.stop();
    ASSERT_EQ(exit.status, 0) << exit.out << exit.err;

    const std::regex error_line(R"(\] urn:problem-type:VQ:UnknownDevice \[404\] - Unknown Device: Failed to find )"
                                R"(serial: VELNA-ffffff in known devices \(error ([0-9]+)\)$)");
    const std::regex trace_line(R"(\] Stacktrace of error ([0-9]+):$)");
    std::set<std::string> numbered;
    std::set<std::string> traced;
    std::istringstream lines(exit.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, error_line)) {
            EXPECT_TRUE(numbered.insert(match[1].str()).second) << "a number given twice: " << line;
        } else if (std::regex_search(line, match, trace_line)) {
            EXPECT_TRUE(numbered.contains(match[1].str())) << "a trace before its error line, or of none: " << line;
            EXPECT_TRUE(traced.insert(match[1].str()).second) << "a second trace of one error: " << line;
        }
    }
    EXPECT_EQ(numbered.size(), std::size_t{errors}) << exit.out;
    EXPECT_EQ(traced, numbered) << exit.out;
}

// A card file that is no whole card (here one sized and never written, beside a whole card) is refused
// by name, with what to do and what the next start does then; doing it gives the folder its whole set.
TEST(ServiceRunTest, ACardFileThatIsNoWholeCardIsRefusedByNameWithAdviceThatHolds) {
    testing::TemporaryDirectory cards;
    {
        ServiceProcess maker(ServiceSettings{.emulation_directory = cards.path()});
        ASSERT_TRUE(maker.wait_until_serving()) << maker.out() << maker.err();
        EXPECT_EQ(maker.stop().status, 0);
    }
    const auto blank = cards.path() / "velna1";
    std::filesystem::remove(blank);
    std::ofstream{blank};
    std::filesystem::resize_file(blank, emu::layout::file_size);
    {
        ServiceProcess refused(ServiceSettings{.emulation_directory = cards.path()});
        const ServiceExit exit = refused.wait();
        EXPECT_EQ(exit.status, 1) << exit.out << exit.err;
        EXPECT_NE(exit.out.find("The service failed: " + blank.string() +
                                " is not an emulated card: its flash holds no identification that a card's factory "
                                "writes; rename it to .velna1.unfinished, and the next start makes that card anew; "
                                "or move it out of the folder, and the next start runs on the other cards of the "
                                "folder without it"),
                  std::string::npos)
            << exit.out;
    }
    std::filesystem::rename(blank, cards.path() / ".velna1.unfinished");
    ServiceProcess process(ServiceSettings{.emulation_directory = cards.path()});
    ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();
    const ServiceExit exit = process.stop();
    EXPECT_EQ(exit.status, 0);
    EXPECT_NE(exit.out.find("Made emulated card " + blank.string() + " anew"), std::string::npos) << exit.out;
    EXPECT_NE(exit.out.find("Running on 2 emulated cards"), std::string::npos) << exit.out;
}

// A dashboard that polls the information route on a host without the client library does not flood
// the log: the library's absence is one line, however many requests ask for its version.
TEST(ServiceRunTest, AMissingClientLibraryIsLoggedOnceHoweverOftenTheInformationIsAsked) {
    ServiceProcess process(ServiceSettings{.environment = {{"LD_LIBRARY_PATH", std::nullopt}}});
    ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();
    namespace http = boost::beast::http;
    auto client = web::test::Client::unix_socket(process.socket_path());
    const auto first = client.request(http::verb::get, "/v1/info/");
    ASSERT_EQ(first.result_int(), 200u) << first.body();
    if (first.body().find("Unknown (Library not found)") == std::string::npos) {
        GTEST_SKIP() << "this host has a client library: " << first.body();
    }
    for (int request = 0; request < 300; ++request) {
        const auto info = client.request(http::verb::get, "/v1/info/");
        ASSERT_EQ(info.result_int(), 200u) << info.body();
        ASSERT_NE(info.body().find("Unknown (Library not found)"), std::string::npos) << info.body();
    }
    EXPECT_EQ(process.stop().status, 0);
    const std::string log = testing::read_text_file(process.log_directory() / "velna.log");
    EXPECT_EQ(occurrences(log, "Cannot load libvelna.so: "), 1u) << log;
}

TEST(ServiceRunTest, ASigtermDuringTheStartIsNotLost) {
    ServiceProcess process;
    // The signal handler is in place before this line; the servers may or may not run yet.
    ASSERT_TRUE(process.wait_for_output("Starting server version")) << process.out();
    process.signal(SIGTERM);
    const auto exit = process.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(exit) << "the service kept running: " << process.out();
    EXPECT_EQ(exit->status, 0) << exit->out;
    EXPECT_NE(exit->out.find("Velna service exiting..."), std::string::npos);
}

TEST(ServiceRunTest, TheNextStartRemovesTheStaleSocketAndRotatesTheLogs) {
    ServiceProcess first;
    ASSERT_TRUE(first.wait_until_serving()) << first.out() << first.err();
    ASSERT_EQ(first.stop().status, 0);
    // What a crash leaves behind: a socket file that nobody listens on.
    leave_stale_socket(first.socket_path());
    ASSERT_TRUE(std::filesystem::exists(first.socket_path()));

    ServiceProcess second(ServiceSettings{.socket_path = first.socket_path(),
                                          .log_directory = first.log_directory(),
                                          .emulation_directory = first.emulation_directory()});
    ASSERT_TRUE(second.wait_until_serving()) << second.out() << second.err();
    const auto exit = second.stop();
    EXPECT_EQ(exit.status, 0);
    EXPECT_NE(exit.out.find("Removing stale Unix socket '" + first.socket_path().string() + "'"), std::string::npos)
        << exit.out;
    // The same two cards, no new ones.
    EXPECT_EQ(occurrences(exit.out, "Created emulated card"), 0u);
    EXPECT_EQ(occurrences(exit.out, "Found velna device ["), 2u);
    EXPECT_NE(testing::read_text_file(first.log_directory() / "velna.1.log").find("Starting server version 1.0.1"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(first.log_directory() / "velna-crow.1.log"));
}

// On cards of its own: on the first's cards it would be refused for them first
// (one_service_per_card_test.cpp).
TEST(ServiceRunTest, ASecondInstanceOnTheSameSocketExitsWith1) {
    ServiceProcess first;
    ASSERT_TRUE(first.wait_until_serving()) << first.out() << first.err();

    ServiceProcess second(ServiceSettings{.socket_path = first.socket_path()});
    const auto refused = second.wait();
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("Failed to set up the service: Another instance is already listening on '" +
                               first.socket_path().string() + "'"),
              std::string::npos)
        << refused.out;
    EXPECT_TRUE(first.wait_until_serving());
    EXPECT_EQ(first.stop().status, 0);
}

TEST(ServiceRunTest, ALinkAtTheSocketPathIsNeverFollowed) {
    testing::TemporaryDirectory folder;
    const auto target = folder.path() / "system-file";
    std::ofstream(target) << "keep";
    ::chmod(target.c_str(), 0600);
    const auto link = folder.path() / "velna.sock";
    std::filesystem::create_symlink(target, link);

    ServiceProcess process(ServiceSettings{.socket_path = link});
    const auto exit = process.wait();
    EXPECT_EQ(exit.status, 1);
    EXPECT_NE(exit.out.find("'" + link.string() + "' exists and is not a Unix socket, refusing to remove it"),
              std::string::npos)
        << exit.out;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(testing::read_text_file(target), "keep");
}

// Whether a line at error level holds the text.
bool logged_as_error(const std::string& log, const std::string& text) {
    const auto at = log.find(text);
    if (at == std::string::npos) return false;
    const auto line = log.rfind('\n', at);
    return log.substr(line == std::string::npos ? 0 : line, at - line).find("[error]") != std::string::npos;
}

// A server that cannot listen fails the start: nothing serves, the reason is an error on the console and
// in velna.log, and the program ends with 1, leaving no socket file. A service that ran on without its
// REST API would look healthy to a supervisor while the port's clients reach another program.
TEST(ServiceRunTest, AServerThatCannotListenFailsTheStart) {
    TakenPort taken;
    struct Case {
        const char* name;
        ServiceSettings settings;
        std::string error;
    };
    // No socket can be made in /proc, whatever the user.
    const Case cases[] = {
        {"TCP port taken", ServiceSettings{.port = taken.port()},
         "Server 'http' cannot start: Could not listen on 127.0.0.1:" + std::to_string(taken.port()) +
             ": Address already in use"},
        {"socket path that cannot be bound", ServiceSettings{.socket_path = "/proc/velna-test.sock"},
         "Server 'internal' cannot start: Could not listen on unix:/proc/velna-test.sock: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceProcess process(c.settings);
        const auto exit = process.wait_for(ServiceProcess::start_timeout);
        ASSERT_TRUE(exit) << "the service runs on: " << process.out();
        EXPECT_EQ(exit->status, 1) << exit->out << exit->err;
        EXPECT_TRUE(logged_as_error(exit->out, c.error)) << exit->out;
        const std::string log = testing::read_text_file(process.log_directory() / "velna.log");
        EXPECT_TRUE(logged_as_error(log, c.error)) << log;
        EXPECT_EQ(exit->out.find("Starting server: "), std::string::npos) << exit->out;
        EXPECT_EQ(exit->out.find("stopped unexpectedly"), std::string::npos) << exit->out;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(process.socket_path())));
    }
}

}  // namespace
}  // namespace vq
