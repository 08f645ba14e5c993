#pragma once
// The internal API's Unix socket around the server that binds it: `prepare` before the server exists
// (directory, stale socket, another instance), `open_to_group` once it has bound, `cleanup` on an
// orderly stop. Failures come back as text; the caller decides what they mean.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vq::unix_socket {

// A Unix socket address holds this many bytes of path, without the terminating zero.
inline constexpr std::size_t max_path_length = 107;

// Whoever may connect to the socket may make a card reach any physical memory, so the socket is
// reachable only by its owner, root and the members of this group.
inline constexpr std::string_view default_socket_group = "velna";

enum class SocketState {
    ABSENT = 0,        // no file at the path
    STALE = 1,         // a socket that nobody listens on
    LIVE = 2,          // a socket with a listener
    NOT_A_SOCKET = 3,  // anything else, a symbolic link included
    UNKNOWN = 4,       // cannot be told
};

// The socket file this process bound, so that it is never mistaken for one put there later.
struct SocketIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const SocketIdentity&, const SocketIdentity&) = default;
};

std::expected<void, std::string> prepare(const std::filesystem::path& path);
SocketState probe(const std::filesystem::path& path);
// Creates the socket's directory (mode 0755) when it is missing; an existing one is kept as it is.
std::expected<void, std::string> ensure_directory(const std::filesystem::path& path);
// Waits up to `limit_ms` (counted in 20 ms steps) for the socket file, then gives it to `group` with
// mode 0660. Where the group does not exist or cannot be given the socket, a warning says how to set
// it up and the socket keeps to its owner (mode 0600). Only a socket owned by this process's user is
// changed, and a symbolic link is never followed. Returns the socket's identity.
std::expected<SocketIdentity, std::string> open_to_group(const std::filesystem::path& path, const std::string& group,
                                                         unsigned limit_ms);
// Removes the socket file if it is still the one identified; anything else there, or anything at all
// when no socket was identified, is left alone.
void cleanup(const std::filesystem::path& path, const std::optional<SocketIdentity>& bound);

}  // namespace vq::unix_socket
