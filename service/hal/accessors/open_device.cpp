/*
 * Opens card nodes and hands each descriptor to the caller, who has to close it. All opens go
 * through open_device_node, which sets the common flags; open_card_node also checks the type of
 * the file it opened, and open_velna_device chooses the node by index, falling back to a scan of
 * the directory.
 */
#include "service/hal/accessors/open_device.hpp"

#include "service/hal/driver_calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vq::hal {

int open_device_node(const std::filesystem::path& path, int extra_flags) {
    return ::open(path.c_str(), O_RDWR | O_CLOEXEC | extra_flags);
}

int open_card_node(const std::filesystem::path& path, CardNodeKind kind) {
    if (kind == CardNodeKind::device_node) return open_device_node(path);
    // The type is the opened file's own: a name checked first could be swapped for a link before the open.
    const int fd = open_device_node(path, O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat status {};
    // The error is saved in a local: fstat's own errno if that call failed, ENODEV if the file has
    // the wrong type, 0 if it is a card.
    const int error = ::fstat(fd, &status) != 0 ? errno : is_card_file_type(status.st_mode, kind) ? 0 : ENODEV;
    if (error == 0) return fd;
    driver_calls().close(fd);
    // Set after the close, which may itself change errno.
    errno = error;
    return -1;
}

int open_velna_device(std::int64_t index) { return open_velna_device(index, "/dev"); }

int open_velna_device(std::int64_t index, const std::filesystem::path& directory) {
    // An index of -1 asks for no particular card and goes straight to the scan.
    if (index != -1) {
        const std::filesystem::path path = directory / fmt::format("velna{}", index);
        std::error_code exists_error;
        // The error_code overload does not throw; a path that cannot be examined counts as missing
        // and leads to the scan.
        if (std::filesystem::exists(path, exists_error)) {
            const int fd = open_device_node(path, O_NONBLOCK);
            if (fd >= 0) {
                SPDLOG_DEBUG("Found device at {}", path.string());
                return fd;
            }
            SPDLOG_WARN("Failed to open requested device: {}", path.string());
        } else {
            SPDLOG_WARN("Requested device does not exist: {}", path.string());
        }
    }

    std::vector<int> indices;
    // A scan that fails midway is logged, and the indices collected until then are still used.
    try {
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            if (auto found = card_node_index(entry.path().filename().string())) indices.push_back(*found);
        }
    } catch (const std::filesystem::filesystem_error& error) {
        SPDLOG_ERROR("Filesystem error when scanning for velna devices: {}", error.what());
    }
    // The dereference of min_element below needs at least one index.
    if (indices.empty()) return -1;

    // The indices are compared as numbers, so velna2 is chosen before velna10, although velna10
    // sorts first by name.
    const std::filesystem::path lowest = directory / fmt::format("velna{}", *std::ranges::min_element(indices));
    const int fd = open_device_node(lowest);
    // Only the lowest index is tried: with nodes 1 and 3 present, a failure on 1 returns -1
    // without opening 3.
    if (fd < 0) {
        SPDLOG_ERROR("Failed to open device with lowest index: {}", lowest.string());
        return -1;
    }
    SPDLOG_DEBUG("Opened device with lowest index: {}", lowest.string());
    return fd;
}

}  // namespace vq::hal
