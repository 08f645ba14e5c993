// The program started under the loosest file-creation mask (umask 000): another user reaches its
// socket at no moment of its start, and can write none of the files and folders it makes. Started
// under a stricter mask, it keeps that mask.

#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/service_process.hpp"
#include "tests/support/temporary_group.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;
using testing::ServiceSettings;

// The file-creation mask of this test's process, and so of the programs it starts, for one scope.
class FileCreationMask {
public:
    explicit FileCreationMask(mode_t mask) : previous(::umask(mask)) {}
    FileCreationMask(const FileCreationMask&) = delete;
    FileCreationMask& operator=(const FileCreationMask&) = delete;
    ~FileCreationMask() { ::umask(previous); }

private:
    mode_t previous;
};

// Another user (nobody, in none of the service's groups) who tries to connect to the socket path again
// and again until it is destroyed, and reports every connection it got.
class ConnectingStranger {
public:
    explicit ConnectingStranger(const std::filesystem::path& socket) {
        std::array<int, 2> stop_pipe{};
        std::array<int, 2> report_pipe{};
        if (::pipe2(stop_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(report_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
        child = ::fork();
        if (child < 0) throw std::runtime_error("fork failed");
        if (child == 0) {
            // Only what is safe in the child of a threaded process.
            ::close(stop_pipe[1]);
            ::close(report_pipe[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(testing::unprivileged_gid) != 0 ||
                ::setuid(testing::unprivileged_uid) != 0) {
                ::_exit(255);
            }
            for (;;) {
                pollfd stop{.fd = stop_pipe[0], .events = POLLIN, .revents = 0};
                if (::poll(&stop, 1, 0) != 0) ::_exit(0);
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
                    const char connected = 1;
                    static_cast<void>(::write(report_pipe[1], &connected, 1));
                }
                ::close(fd);
                // Dense enough for a window of a fraction of a millisecond, without taking a core.
                const timespec pause{.tv_sec = 0, .tv_nsec = 100'000};
                ::nanosleep(&pause, nullptr);
            }
        }
        ::close(stop_pipe[0]);
        ::close(report_pipe[1]);
        stop_writer = stop_pipe[1];
        report_reader = report_pipe[0];
    }
    ConnectingStranger(const ConnectingStranger&) = delete;
    ConnectingStranger& operator=(const ConnectingStranger&) = delete;
    ~ConnectingStranger() {
        ::close(stop_writer);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(report_reader);
    }

    // The connections it got so far.
    int connections() {
        std::array<char, 256> reports{};
        for (ssize_t read = 0; (read = ::read(report_reader, reports.data(), reports.size())) > 0;) {
            connected += static_cast<int>(read);
        }
        return connected;
    }

private:
    pid_t child = -1;
    int stop_writer = -1;
    int report_reader = -1;
    int connected = 0;
};

// Until the condition holds; false when a generous bound ran out first.
template <class Condition>
bool eventually(Condition condition) {
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; !condition();) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Started 20 times under umask 000, the service's socket never takes a connection of a user outside
// its group: not between its bind and the change of its mode, and not afterwards.
TEST(LooseUmaskTest, AnotherUserNeverConnectsToTheSocketThroughManyStarts) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user, and making a group, needs root";
    const FileCreationMask loosest(0);
    testing::TemporaryGroup group;
    testing::TemporaryDirectory folder;
    // Other users may pass through the test's folder to the socket; the socket alone decides.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
    const ServiceSettings settings{.socket_path = folder.path() / "run" / "velna.sock",
                                   .log_directory = folder.path() / "logs",
                                   .emulation_directory = folder.path() / "cards",
                                   .extra_arguments = {"--socket-group", group.name()}};
    ConnectingStranger stranger(*settings.socket_path);

    constexpr int starts = 20;
    for (int start = 1; start <= starts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ServiceProcess process(settings);
        ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();
        if (start < starts) {
            EXPECT_EQ(process.stop().status, 0);
            ASSERT_EQ(stranger.connections(), 0);
            continue;
        }
        // The stranger does reach a socket that lets everybody in: the refusals above were the socket's.
        ASSERT_EQ(stranger.connections(), 0);
        ASSERT_EQ(::chmod(process.socket_path().c_str(), 0666), 0);
        EXPECT_TRUE(eventually([&] { return stranger.connections() > 0; }));
        EXPECT_EQ(process.stop().status, 0);
    }
}

// The program clears group and other write from whatever file-creation mask it is started with, and
// keeps every other bit of it: its log files, its emulated cards and every missing folder of the log,
// socket and emulation paths are no more open than the mask allows, and never group or other
// writable. The socket's own folder is the one exception: every user must reach the socket, so it is
// made 0755 whatever the mask.
TEST(LooseUmaskTest, TheServicesFilesAndFoldersKeepToTheMaskWithoutGroupOrOtherWrite) {
    struct Case {
        mode_t mask;
        mode_t files;    // the most open mode a file may have
        mode_t folders;  // the most open mode a folder may have
    };
    for (const Case& c : {Case{0000, 0644, 0755}, Case{0027, 0640, 0750}, Case{0077, 0600, 0700}}) {
        SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.mask);
        const FileCreationMask mask(c.mask);
        testing::TemporaryDirectory folder;
        const auto made_by_the_service = folder.path() / "made";
        const auto socket_folder = made_by_the_service / "socket" / "run";
        ServiceProcess process(ServiceSettings{.socket_path = socket_folder / "velna.sock",
                                               .log_directory = made_by_the_service / "log" / "velna" / "logs",
                                               .emulation_directory = made_by_the_service / "cards" / "here"});
        ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();

        std::vector<std::filesystem::path> made{made_by_the_service};
        for (const auto& entry : std::filesystem::recursive_directory_iterator(made_by_the_service)) {
            made.push_back(entry.path());
        }
        std::set<std::string> seen;
        for (const auto& path : made) {
            struct stat status{};
            ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
            const mode_t mode = status.st_mode & 07777;
            seen.insert(std::filesystem::relative(path, made_by_the_service).string());
            if (path == socket_folder) {
                EXPECT_EQ(mode, 0755u) << path << " has mode " << std::oct << mode;
            } else if (S_ISDIR(status.st_mode)) {
                EXPECT_EQ(mode & ~c.folders, 0u) << path << " has mode " << std::oct << mode;
            } else if (S_ISREG(status.st_mode)) {
                EXPECT_EQ(mode & ~c.files, 0u) << path << " has mode " << std::oct << mode;
            }
        }
        // The walk saw what it had to.
        for (const char* expected : {"socket/run", "socket/run/velna.sock", "log/velna/logs/velna.log",
                                     "log/velna/logs/velna-crow.log", "log/velna/logs/velna.lock",
                                     "cards/here/velna0", "cards/here/velna1"}) {
            EXPECT_TRUE(seen.contains(expected)) << expected;
        }
        EXPECT_EQ(process.stop().status, 0);
    }
}

}  // namespace
}  // namespace vq
