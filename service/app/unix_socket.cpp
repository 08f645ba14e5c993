/*
 * Guards a Unix socket's path over the life of its server. A trial connect tells a live socket
 * from a dead one, and only a socket that refuses the connection is unlinked before the server
 * binds. Once the bound file appears, its group and mode are set through a descriptor, and its
 * device and inode numbers are handed back to the caller. The clean-up needs that pair again: it
 * unlinks the path only while the file there still carries both numbers.
 */
#include "service/app/unix_socket.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace vq::unix_socket {
namespace {

constexpr mode_t created_directory_mode = 0755;
constexpr mode_t group_socket_mode = 0660;
// Connecting needs write permission on the socket file, so without the group bits only the owner
// and root get in.
constexpr mode_t owner_socket_mode = 0600;
constexpr unsigned retry_step_ms = 20;

std::string system_text(int error) { return std::strerror(error); }

// Sleeps the whole step even when a signal interrupts it.
void sleep_step() {
    // 20 * 1'000'000 = 20,000,000 ns; nanosleep refuses a tv_nsec of a full second or more, which
    // bounds the step below 1000 ms.
    timespec remaining{.tv_sec = 0, .tv_nsec = static_cast<long>(retry_step_ms) * 1'000'000};
    // The unslept rest is written back into the same struct, so a resumed sleep lasts only what
    // was left.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// The group's id; none when no group has that name or the group database cannot be read (the
// warning then names the reason).
std::optional<gid_t> group_id(const std::string& name, std::string& reason) {
    std::vector<char> buffer(1024);
    for (;;) {
        group entry{};
        group* found = nullptr;
        const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. The buffer doubles from 1024 bytes up to 1 MiB (ten
        // doublings); at that size ERANGE is reported as a failed lookup, which ends the loop.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // The entry's strings point into the buffer, but the id is returned by value and outlives
        // it.
        if (found != nullptr) return found->gr_gid;
        // getgrnam_r reports an unknown name as success with a null result, so an error of 0 here
        // means that there is no such group.
        reason = error == 0 ? "it does not exist" : "it cannot be looked up: " + system_text(error);
        return std::nullopt;
    }
}

// Closes its descriptor at the end of the scope, on every return and every retry. A negative value
// is held but not closed, so the result of a failed call can be wrapped first and tested
// afterwards.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace

std::expected<void, std::string> prepare(const std::filesystem::path& path) {
    const std::string text = path.string();
    // Checked before anything is created, so a path that no socket address can hold leaves no
    // directory behind.
    if (text.size() > max_path_length) {
        return std::unexpected(
            fmt::format("Unix socket path '{}' is {} bytes long, the maximum is {}", text, text.size(), max_path_length));
    }
    if (auto directory = ensure_directory(path); !directory) {
        return directory;
    }
    switch (probe(path)) {
        case SocketState::ABSENT: return {};
        case SocketState::STALE:
            SPDLOG_INFO("Removing stale Unix socket '{}', nobody is listening on it", text);
            // ENOENT means that the file went away after the probe, which is the wanted result
            // too.
            if (::unlink(text.c_str()) != 0 && errno != ENOENT) {
                return std::unexpected(fmt::format("Failed to remove stale Unix socket '{}': {}. Its directory must be "
                                                   "writable and without the sticky bit for other users to clean it up",
                                                   text, system_text(errno)));
            }
            return {};
        case SocketState::LIVE: return std::unexpected(fmt::format("Another instance is already listening on '{}'", text));
        case SocketState::NOT_A_SOCKET:
            return std::unexpected(fmt::format("'{}' exists and is not a Unix socket, refusing to remove it", text));
        // The probe has already logged why it could not tell, so the refusal below stays general.
        // Doubt counts as in use: the file is kept.
        case SocketState::UNKNOWN: break;
    }
    return std::unexpected(fmt::format("Cannot tell whether '{}' is in use, refusing to remove it", text));
}

SocketState probe(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.size() > max_path_length) {
        SPDLOG_WARN("Unix socket path '{}' is longer than the {} bytes a unix address holds", text, max_path_length);
        return SocketState::UNKNOWN;
    }
    struct stat status{};
    // lstat looks at a symbolic link itself, so a link to a socket is reported as NOT_A_SOCKET.
    if (::lstat(text.c_str(), &status) != 0) {
        if (errno == ENOENT) return SocketState::ABSENT;
        SPDLOG_WARN("Cannot stat '{}': {}", text, system_text(errno));
        return SocketState::UNKNOWN;
    }
    if (!S_ISSOCK(status.st_mode)) return SocketState::NOT_A_SOCKET;

    const Descriptor probe_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe_socket.get() < 0) {
        SPDLOG_WARN("Cannot create a probe socket for '{}': {}", text, system_text(errno));
        return SocketState::UNKNOWN;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the text has at most 107 bytes, so the path keeps its
    // terminating zero.
    std::memcpy(address.sun_path, text.data(), text.size());
    const int result = ::connect(probe_socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // Kept at once, before a later call can overwrite errno.
    const int error = result == 0 ? 0 : errno;
    if (result == 0) return SocketState::LIVE;
    // The file was there for lstat and vanished before the connect.
    if (error == ENOENT) return SocketState::ABSENT;
    // The socket file exists but nobody accepts on it, as after a process that ended without
    // unlinking it. Other errors, such as a missing permission, prove nothing about a listener and
    // end as UNKNOWN.
    if (error == ECONNREFUSED) return SocketState::STALE;
    SPDLOG_ERROR("Cannot tell whether '{}' is live, connect failed: {}", text, system_text(error));
    return SocketState::UNKNOWN;
}

std::expected<void, std::string> ensure_directory(const std::filesystem::path& path) {
    const std::filesystem::path directory = path.parent_path();
    // A bare file name such as "a.sock" has no parent part: it lies in the working directory,
    // which exists already.
    if (directory.empty()) return {};

    std::error_code error;
    // False without an error means that the directory was there before; that is how the mode is
    // set only on a directory made here.
    const bool created = std::filesystem::create_directories(directory, error);
    if (error) {
        return std::unexpected(
            fmt::format("Failed to create Unix socket directory '{}': {}", directory.string(), error.message()));
    }
    if (created) {
        // Every user may reach the socket in it, but only its owner may put or remove files there: a
        // world-writable directory would let anyone replace the socket. Missing parents keep the
        // mode the file-creation mask gives them, which the program keeps from group and other write.
        if (::chmod(directory.c_str(), created_directory_mode) != 0) {
            return std::unexpected(fmt::format("Failed to set permissions on Unix socket directory '{}': {}",
                                               directory.string(), system_text(errno)));
        }
        return {};
    }
    SPDLOG_DEBUG("Unix socket directory '{}' already exists, keeping its permissions", directory.string());
    return {};
}

std::expected<SocketIdentity, std::string> open_to_group(const std::filesystem::path& path, const std::string& group,
                                                         unsigned limit_ms) {
    const std::string text = path.string();
    const auto failed = [&text](std::string_view reason) {
        return std::unexpected(fmt::format("Failed to set permissions on Unix socket '{}': {}", text, reason));
    };
    // The count adds up the steps, not measured time. With a limit of 50 the file is looked for at
    // 0, 20, 40 and 60, with three sleeps between; with a limit of 0 it is looked for once.
    for (unsigned counted = 0;; counted += retry_step_ms) {
        // The file itself, never what a link there points to; group and mode are then set on exactly
        // the file that was checked, through its descriptor.
        const Descriptor file(::open(text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (file.get() < 0) {
            const int error = errno;
            // Only a missing file is worth waiting for; any other error ends the wait at once.
            if (error == ENOENT && counted < limit_ms) {
                sleep_step();
                continue;
            }
            if (error == ENOENT) {
                return std::unexpected(fmt::format("Unix socket '{}' did not appear within {}ms", text, limit_ms));
            }
            return failed(system_text(error));
        }
        struct stat status{};
        if (::fstat(file.get(), &status) != 0) return failed(system_text(errno));
        if (!S_ISSOCK(status.st_mode)) return failed("it is not a Unix socket");
        if (status.st_uid != ::geteuid()) return failed("it belongs to another user");
        // A descriptor opened with O_PATH is refused by fchmod, so the mode is set through its
        // /proc link, which leads to the opened file even if the path has been given to another
        // one since.
        const std::string by_descriptor = fmt::format("/proc/self/fd/{}", file.get());
        const SocketIdentity identity{.device = status.st_dev, .inode = status.st_ino};

        std::string reason;
        const std::optional<gid_t> gid = group_id(group, reason);
        // The empty path with AT_EMPTY_PATH means the descriptor's own file, and an owner of -1
        // leaves the owner unchanged. The group is set before the mode, so that 0660 never opens
        // the socket to the group it had before.
        if (gid && ::fchownat(file.get(), "", static_cast<uid_t>(-1), *gid, AT_EMPTY_PATH) != 0) {
            reason = "the socket cannot be given to it: " + system_text(errno);
        }
        // Set by a failed lookup or a failed change of group alike. Both still return the
        // identity, so the server can go on with a socket for its owner alone; only a failed chmod
        // is an error.
        if (!reason.empty()) {
            if (::chmod(by_descriptor.c_str(), owner_socket_mode) != 0) return failed(system_text(errno));
            SPDLOG_WARN("The group '{0}' of the Unix socket '{1}' is not usable, {2}; only the socket's owner and root "
                        "can connect to it (mode 0600). To let users in, create the group (groupadd {0}) and add "
                        "each user to it (usermod -aG {0} USER), or name an existing group with --socket-group",
                        group, text, reason);
            return identity;
        }
        if (::chmod(by_descriptor.c_str(), group_socket_mode) != 0) return failed(system_text(errno));
        return identity;
    }
}

void cleanup(const std::filesystem::path& path, const std::optional<SocketIdentity>& bound) {
    // Whatever is at the path was not made by this process.
    if (!bound) return;
    const std::string text = path.string();
    struct stat status{};
    if (::lstat(text.c_str(), &status) != 0) {
        if (errno != ENOENT) SPDLOG_WARN("Failed to remove Unix socket '{}': {}", text, system_text(errno));
        return;
    }
    // Inode numbers are unique only within one file system, so the device is compared as well.
    if (SocketIdentity{.device = status.st_dev, .inode = status.st_ino} != *bound) {
        SPDLOG_WARN("Leaving '{}' in place: it is not the Unix socket this service bound", text);
        return;
    }
    if (::unlink(text.c_str()) == 0) {
        SPDLOG_INFO("Removed Unix socket '{}'", text);
    } else if (errno != ENOENT) {
        // A file that disappeared between the check and the unlink needs no warning.
        SPDLOG_WARN("Failed to remove Unix socket '{}': {}", text, system_text(errno));
    }
}

}  // namespace vq::unix_socket
