/*
 * Takes exclusive flocks on card nodes and on the folder of emulated cards, and throws
 * CardHeldError naming the holder when another open file has the lock. A card's descriptor is
 * released from its owner once locked, so that lock outlasts the CardClaims, while a folder's lock
 * ends with its FolderClaim. Nodes are told apart by device and inode, not by path.
 */
#include "service/device/card_claims.hpp"

#include "service/base/exclusive_flock.hpp"
#include "service/hal/accessors/card_descriptor.hpp"
#include "service/hal/accessors/open_device.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace vq::device {

void CardClaims::claim_cards_in(const std::filesystem::path& directory, hal::CardNodeKind kind) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (hal::card_node_index(entry.path().filename().string())) paths.push_back(entry.path());
    }
    // The directory iterator promises no order. Text order will do ("10" before "2"), since it
    // only has to be the same in each process.
    std::ranges::sort(paths);

    for (const auto& path : paths) {
        hal::CardDescriptor node(hal::open_card_node(path, kind));
        if (!node.is_open()) continue;
        // Asked of the open descriptor, not the path, so the identity recorded is that of the very
        // file that gets locked.
        struct stat status{};
        if (::fstat(node.get(), &status) != 0) {
            throw std::system_error(errno, std::generic_category(), "Cannot look at " + path.string());
        }
        // Two names of one node: a second flock of this process's own would find the first in its way.
        const bool claimed = std::ranges::any_of(nodes, [&status](const Claimed& known) {
            return known.device == status.st_dev && known.inode == status.st_ino;
        });
        if (claimed) continue;
        if (!take_exclusive_flock(node.get(), path)) {
            throw CardHeldError(fmt::format("card {} is held by {}: wait for that process to end (a service that is "
                                            "stopping first finishes the card in progress) or stop it, then start "
                                            "this one again",
                                            path.string(), flock_holder_name(node.get())));
        }
        SPDLOG_DEBUG("Claimed card {}", path.string());
        // Recorded before the release: if this throws, `node` still owns the descriptor, and no
        // lock is left that the list does not know.
        nodes.push_back({.device = status.st_dev, .inode = status.st_ino});
        // Left open for the kernel to close at the end of the process: the claim lasts until then.
        node.release();
    }
}

FolderClaim::FolderClaim(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // O_DIRECTORY makes the open fail on anything but a folder; flock needs no write access.
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + folder.string());
    // The destructor does not run for a constructor that throws.
    try {
        if (take_exclusive_flock(fd, folder)) return;
        throw CardHeldError(fmt::format("the emulated cards in {} are being set up by {}: wait for that process to "
                                        "end or stop it, then start this one again",
                                        folder.string(), flock_holder_name(fd)));
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// An object exists only if its constructor got the lock, so `fd` is open here.
FolderClaim::~FolderClaim() { ::close(fd); }

}  // namespace vq::device
