/*
 * Checks how the path of a Unix socket is prepared, opened to a group and cleaned up again, with
 * real sockets in a temporary folder. prepare clears the path ahead of a bind, open_to_group waits
 * for the socket, sets its mode and group and returns its identity, and cleanup removes a socket
 * only if it has the identity it is given. BoundSocket stands in for the server, and small helpers
 * read mode, group and identity back from the file system. The fixture captures the log, since
 * some outcomes show only there. Some cases depend on whether the tests run as root.
 */
#include "service/app/unix_socket.hpp"

#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace vq {
namespace {

using unix_socket::SocketState;

// A socket bound at a path: listening, or closed again without removing its file (a stale one).
class BoundSocket {
public:
    explicit BoundSocket(const std::filesystem::path& path, bool listening = true)
        : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Zeroed, and filled to one byte less than its size, so the path always ends in a null
        // byte; a longer one would be cut short.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("bind " + path.string() + ": " + std::strerror(errno));
        }
        if (listening) {
            ::listen(fd, 4);
        } else {
            // Closing the descriptor does not unlink the file that bind made, which is what leaves
            // a stale socket behind.
            close();
        }
    }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    ~BoundSocket() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        // Marks it closed, so that the destructor after an explicit close does not close a number
        // that may by then belong to another file.
        fd = -1;
    }

private:
    int fd;
};

// Reads the entry itself, not what a link points to. The mask keeps the sticky bit besides the
// permissions, so 01777 and 0777 compare as different.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Device and inode together tell one file from another at the same path, which the name alone
// cannot.
unix_socket::SocketIdentity identity_of(const std::filesystem::path& path) {
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return {status.st_dev, status.st_ino};
}

class UnixSocketTest : public ::testing::Test {
protected:
    testing::LogCapture log{spdlog::level::debug};
    testing::TemporaryDirectory folder;
    // Declared after the folder, whose path its initializer uses.
    std::filesystem::path path = folder.path() / "velna.sock";
};

TEST_F(UnixSocketTest, PrepareByWhatIsAtThePath) {
    EXPECT_EQ(unix_socket::probe(path), SocketState::ABSENT);
    EXPECT_TRUE(unix_socket::prepare(path));

    {
        BoundSocket live(path);
        EXPECT_EQ(unix_socket::probe(path), SocketState::LIVE);
        // The refusal must also leave the file alone, or the running server could no longer be
        // reached by its path.
        EXPECT_EQ(unix_socket::prepare(path).error(), "Another instance is already listening on '" + path.string() + "'");
        EXPECT_TRUE(std::filesystem::exists(path));
    }

    // Left behind by a server that went away.
    ASSERT_TRUE(std::filesystem::exists(path));
    // The block's end closed the listener but left its file, so the path goes from LIVE to STALE
    // without being bound again.
    EXPECT_EQ(unix_socket::probe(path), SocketState::STALE);
    EXPECT_TRUE(unix_socket::prepare(path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(log.lines_at("info"),
              std::vector<std::string>{"Removing stale Unix socket '" + path.string() + "', nobody is listening on it"});

    std::ofstream(path) << "not a socket";
    const std::string refused = "'" + path.string() + "' exists and is not a Unix socket, refusing to remove it";
    EXPECT_EQ(unix_socket::prepare(path).error(), refused);
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);

    // A link counts as no socket, even to a live one.
    const auto target = folder.path() / "target.sock";
    // Listening, so a probe that followed the link would answer LIVE.
    BoundSocket live(target);
    std::filesystem::create_symlink(target, path);
    EXPECT_EQ(unix_socket::probe(path), SocketState::NOT_A_SOCKET);
    EXPECT_EQ(unix_socket::prepare(path).error(), refused);
    EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST_F(UnixSocketTest, PathLengthLimit) {
    const std::string base = folder.path().string() + "/";
    // Leaves room for a file name: the subtractions below are unsigned and would wrap if the
    // folder's path were too long.
    ASSERT_LT(base.size(), 100u);
    // The address holds 108 bytes with the closing null, so 107 is the longest path. With a base
    // of 20 bytes, 87 letters make 107 and 88 make 108.
    const std::filesystem::path longest = base + std::string(107 - base.size(), 's');
    const std::filesystem::path too_long = base + std::string(108 - base.size(), 's');
    EXPECT_TRUE(unix_socket::prepare(longest));
    EXPECT_EQ(unix_socket::prepare(too_long).error(),
              "Unix socket path '" + too_long.string() + "' is 108 bytes long, the maximum is 107");
    EXPECT_EQ(unix_socket::probe(too_long), SocketState::UNKNOWN);
}

TEST_F(UnixSocketTest, ABareFileNameNeedsNoDirectory) {
    const auto previous = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back before the fixture
    // removes the folder.
    std::filesystem::current_path(folder.path());
    EXPECT_TRUE(unix_socket::ensure_directory("velna.sock"));
    EXPECT_TRUE(unix_socket::prepare("velna.sock"));
    std::filesystem::current_path(previous);
}

TEST_F(UnixSocketTest, AMissingDirectoryIsMadeForOthersToReachButNotToWrite) {
    // Whatever the file-creation mask, the socket's own directory ends up 0755.
    const mode_t previous_mask = ::umask(077);
    const auto socket = folder.path() / "run" / "velna" / "velna.sock";
    // The result is kept and checked only after the mask is restored: a failed ASSERT returns at
    // once and would leave 077 to the tests that follow. Under that mask a plain mkdir would give
    // 0700.
    const auto created = unix_socket::prepare(socket);
    ::umask(previous_mask);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(mode_of(socket.parent_path()), 0755u);
    EXPECT_TRUE(log.lines_at("warning").empty());

    // An existing directory keeps its mode.
    for (const mode_t mode : {0777u, 01777u, 0700u}) {
        ::chmod(socket.parent_path().c_str(), mode);
        EXPECT_TRUE(unix_socket::prepare(socket));
        EXPECT_EQ(mode_of(socket.parent_path()), mode);
    }
    EXPECT_EQ(log.lines_at("debug").back(),
              "Unix socket directory '" + socket.parent_path().string() + "' already exists, keeping its permissions");

    std::ofstream(folder.path() / "file") << "x";
    // A regular file stands where the directory should be. Only the start of the message is
    // compared, as the system's reason follows it.
    EXPECT_TRUE(unix_socket::prepare(folder.path() / "file" / "velna.sock")
                    .error()
                    .starts_with("Failed to create Unix socket directory '" + (folder.path() / "file").string() + "'"));
}

// A group that this process may give its files to, other than the one they get anyway where it can:
// as root any group, otherwise only its own.
std::pair<std::string, gid_t> a_group_of_ours() {
    const gid_t gid = ::geteuid() == 0 ? 65534 : ::getegid();
    const group* entry = ::getgrgid(gid);
    // The name is empty if the gid has no entry in the group database, as can happen in a bare
    // container.
    return {entry != nullptr ? entry->gr_name : "", gid};
}

gid_t group_of(const std::filesystem::path& path) {
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_gid;
}

TEST_F(UnixSocketTest, OpenToGroupWaitsForTheSocketAndGivesItToTheGroup) {
    const auto [name, gid] = a_group_of_ours();
    ASSERT_FALSE(name.empty()) << "no name for group " << gid;
    // Declared before the thread that fills it, so that it outlives the thread, and kept open
    // while the mode and group are read.
    std::optional<BoundSocket> late;
    std::jthread binder([&] {
        // The path is still empty when open_to_group is called, so success within its 5000 ms
        // shows that it waits and does not look just once.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        late.emplace(path);
    });
    const auto opened = unix_socket::open_to_group(path, name, 5000);
    binder.join();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(mode_of(path), 0660u);
    EXPECT_EQ(group_of(path), gid);
    // The returned identity is what cleanup later takes to recognise the socket.
    EXPECT_EQ(*opened, identity_of(path));
    EXPECT_TRUE(log.lines_at("warning").empty());

    EXPECT_EQ(unix_socket::open_to_group(folder.path() / "never.sock", name, 100).error(),
              "Unix socket '" + (folder.path() / "never.sock").string() + "' did not appear within 100ms");
}

// No such group: the socket keeps to its owner, and the warning tells how to set the group up.
TEST_F(UnixSocketTest, WithoutItsGroupTheSocketKeepsToItsOwner) {
    BoundSocket bound(path);
    const gid_t own_group = group_of(path);
    const auto opened = unix_socket::open_to_group(path, "velna-no-such-group", 100);
    // A missing group is no error to the caller: the call succeeds with the narrower mode 0600 and
    // a warning.
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, identity_of(path));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(group_of(path), own_group);
    const auto warnings = log.lines_at("warning");
    ASSERT_EQ(warnings.size(), 1u);
    for (const std::string& part :
         std::vector<std::string>{"'velna-no-such-group'", "'" + path.string() + "'", "does not exist",
                                  "groupadd velna-no-such-group", "usermod -aG velna-no-such-group USER",
                                  "--socket-group"}) {
        EXPECT_NE(warnings[0].find(part), std::string::npos) << part << " in " << warnings[0];
    }
}

// A service user outside the group cannot give its socket to it: the socket keeps to its owner.
TEST_F(UnixSocketTest, AGroupTheServiceUserIsNotInLeavesTheSocketToItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    const auto own = folder.path() / "nobody";
    std::filesystem::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    // Lets the other user pass through the folder to its own directory without listing it.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
    const auto socket = own / "velna.sock";
    // Giving up root cannot be undone in a process, so a child does it and reports by its exit
    // status.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit on its last line, so it runs neither the fixture's teardown, which
    // would remove the folder under the parent, nor the remaining tests.
    if (child == 0) {
        // The order matters: after setuid the process may no longer change its groups. Clearing
        // the supplementary ones takes away any membership inherited from root.
        const bool as_nobody = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
        const BoundSocket bound(socket);
        const auto opened = unix_socket::open_to_group(socket, "root", 100);
        ::_exit(as_nobody && opened && mode_of(socket) == 0600u && group_of(socket) == 65534 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that died from a signal fails here too, as WIFEXITED is then false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(UnixSocketTest, OpenToGroupChangesOnlyASocketOfThisUserAndNeverFollowsALink) {
    const std::string group = a_group_of_ours().first;
    const auto target = folder.path() / "system-file";
    std::ofstream(target) << "secret";
    ::chmod(target.c_str(), 0600);
    std::filesystem::create_symlink(target, path);
    EXPECT_EQ(unix_socket::open_to_group(path, group, 100).error(),
              "Failed to set permissions on Unix socket '" + path.string() + "': it is not a Unix socket");
    // A chmod through the link would have changed this mode, as chmod follows links.
    EXPECT_EQ(mode_of(target), 0600u);
    std::filesystem::remove(path);

    BoundSocket foreign(path);
    ::chmod(path.c_str(), 0600);
    // Only root may give a file to another user, so this half runs for root alone.
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
        EXPECT_EQ(unix_socket::open_to_group(path, group, 100).error(),
                  "Failed to set permissions on Unix socket '" + path.string() + "': it belongs to another user");
        EXPECT_EQ(mode_of(path), 0600u);
    }
}

TEST_F(UnixSocketTest, CleanupRemovesOnlyTheSocketItBound) {
    std::optional<BoundSocket> ours(std::in_place, path);
    const auto bound = identity_of(path);
    // Closes the socket but keeps its file, so the identity taken above still names it.
    ours.reset();

    // Another socket now at the path: left alone.
    std::filesystem::rename(path, folder.path() / "ours.sock");
    {
        // The first socket was renamed and not deleted: its inode stays in use, so this one cannot
        // be given the same number and pass for it.
        BoundSocket other(path);
        unix_socket::cleanup(path, bound);
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(log.lines_at("warning"), std::vector<std::string>{"Leaving '" + path.string() +
                                                                    "' in place: it is not the Unix socket this "
                                                                    "service bound"});
        // Without a known identity nothing at the path counts as the service's own, so nothing is
        // removed.
        unix_socket::cleanup(path, std::nullopt);
        EXPECT_TRUE(std::filesystem::exists(path));
        std::filesystem::remove(path);
    }
    // A rename keeps the inode, so the file matches the identity again under its old name.
    std::filesystem::rename(folder.path() / "ours.sock", path);
    log.clear();
    unix_socket::cleanup(path, bound);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info Removed Unix socket '" + path.string() + "'"});

    log.clear();
    // With nothing left at the path, a second cleanup does nothing and logs nothing.
    unix_socket::cleanup(path, bound);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace vq
