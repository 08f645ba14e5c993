#include "service/device/card_claims.hpp"

#include "service/hal/accessors/card_descriptor.hpp"
#include "service/hal/accessors/open_device.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

namespace vq::device {
namespace {

// True when the exclusive flock is taken, false when another open file holds the file; any other
// failure throws.
bool take_exclusive(int fd, const std::filesystem::path& path) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "Cannot lock " + path.string());
    }
    return true;
}

// "another service, process 1234 (velna-service)": only services flock cards and their folders.
std::string holder_of(int fd) {
    const std::optional<pid_t> holder = flock_holder(fd);
    if (!holder) return "another service";
    std::ifstream command("/proc/" + std::to_string(*holder) + "/comm");
    std::string name;
    if (std::getline(command, name) && !name.empty()) {
        return fmt::format("another service, process {} ({})", *holder, name);
    }
    return fmt::format("another service, process {}", *holder);
}

}  // namespace

std::optional<pid_t> flock_holder(int fd) {
    struct stat status{};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF": the file as its device's major and minor
        // number in hexadecimal and its inode in decimal. A waiter's line has "->" before the type.
        std::istringstream fields(line);
        std::string number;
        std::string type;
        std::string kind;
        std::string mode;
        std::string file;
        long pid = 0;
        if (!(fields >> number >> type >> kind >> mode >> pid >> file) || type != "FLOCK" || pid <= 0) continue;
        unsigned int major_number = 0;
        unsigned int minor_number = 0;
        unsigned long long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
        if (major_number == major(status.st_dev) && minor_number == minor(status.st_dev) && inode == status.st_ino) {
            return static_cast<pid_t>(pid);
        }
    }
    return std::nullopt;
}

void CardClaims::claim_cards_in(const std::filesystem::path& directory, hal::CardNodeKind kind) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (hal::card_node_index(entry.path().filename().string())) paths.push_back(entry.path());
    }
    std::ranges::sort(paths);

    for (const auto& path : paths) {
        hal::CardDescriptor node(hal::open_card_node(path, kind));
        if (!node.is_open()) continue;
        struct stat status{};
        if (::fstat(node.get(), &status) != 0) {
            throw std::system_error(errno, std::generic_category(), "Cannot look at " + path.string());
        }
        // Two names of one node: a second flock of this process's own would find the first in its way.
        const bool claimed = std::ranges::any_of(nodes, [&status](const Claimed& known) {
            return known.device == status.st_dev && known.inode == status.st_ino;
        });
        if (claimed) continue;
        if (!take_exclusive(node.get(), path)) {
            throw CardHeldError(fmt::format("card {} is held by {}: wait for that process to end (a service that is "
                                            "stopping first finishes the card in progress) or stop it, then start "
                                            "this one again",
                                            path.string(), holder_of(node.get())));
        }
        SPDLOG_DEBUG("Claimed card {}", path.string());
        nodes.push_back({.device = status.st_dev, .inode = status.st_ino});
        // Left open for the kernel to close at the end of the process: the claim lasts until then.
        node.release();
    }
}

FolderClaim::FolderClaim(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + folder.string());
    // The destructor does not run for a constructor that throws.
    try {
        if (take_exclusive(fd, folder)) return;
        throw CardHeldError(fmt::format("the emulated cards in {} are being set up by {}: wait for that process to "
                                        "end or stop it, then start this one again",
                                        folder.string(), holder_of(fd)));
    } catch (...) {
        ::close(fd);
        throw;
    }
}

FolderClaim::~FolderClaim() { ::close(fd); }

}  // namespace vq::device
