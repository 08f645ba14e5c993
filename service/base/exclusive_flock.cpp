/*
 * Takes a file lock without waiting and, for a refusal, finds out who has it. The naming matches
 * the open file's device and inode against the kernel's lock list, then reads the process's name
 * from /proc. Each step may come up empty, and the text then says less instead of failing.
 */
#include "service/base/exclusive_flock.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vq {

bool take_exclusive_flock(int fd, const std::filesystem::path& path) {
    // Only a call interrupted by a signal is made again.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "Cannot lock " + path.string());
    }
    return true;
}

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
        // In a waiter's line the "->" shifts the fields by one, so the number is read from a word
        // such as "WRITE", fails, and the line is skipped.
        if (!(fields >> number >> type >> kind >> mode >> pid >> file) || type != "FLOCK" || pid <= 0) continue;
        unsigned int major_number = 0;
        unsigned int minor_number = 0;
        unsigned long long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
        // With the line above, "fd:01:5678" matches a file on device 253:1 with inode 5678.
        if (major_number == major(status.st_dev) && minor_number == minor(status.st_dev) && inode == status.st_ino) {
            return static_cast<pid_t>(pid);
        }
    }
    return std::nullopt;
}

std::string flock_holder_name(int fd) {
    const std::optional<pid_t> holder = flock_holder(fd);
    if (!holder) return "another service";
    std::ifstream command("/proc/" + std::to_string(*holder) + "/comm");
    std::string name;
    // The process may have ended since the list was read; its number alone is then given.
    if (std::getline(command, name) && !name.empty()) {
        return fmt::format("another service, process {} ({})", *holder, name);
    }
    return fmt::format("another service, process {}", *holder);
}

}  // namespace vq
