#pragma once
// What the claims of a service (its cards, an emulation folder, its log folder) are made of: an exclusive
// flock(2) on an open file, and the naming of the process that holds one, for the refusal of a second
// service. Why a flock and not a record lock, and why a claim is never let go: service/device/card_claims.hpp.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vq {

// Takes the exclusive flock on the file open at `fd` without waiting: true when taken, false when another
// open file holds it (another process, or another open of this one). Any other failure throws, naming
// `path`.
bool take_exclusive_flock(int fd, const std::filesystem::path& path);

// The process that holds a flock on the file open at `fd`, from /proc/locks, where the kernel lists
// every flock with its process and file: nothing when none is listed, as when the holder ended in the
// meantime or lives in a process namespace that this one cannot see.
std::optional<pid_t> flock_holder(int fd);

// Who holds the flock on the file open at `fd`, for a refusal: "another service, process 1234
// (velna-service)", or "another service" alone when that process cannot be seen. Only services flock
// what a service claims.
std::string flock_holder_name(int fd);

}  // namespace vq
