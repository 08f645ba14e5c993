#include "service/hal/accessors/open_device.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vq::hal {
namespace {

constexpr std::string_view node_prefix = "velna";

// The index in a node name such as "velna12": the leading digits after the prefix.
std::optional<std::uint64_t> node_index(const std::string& name) {
    if (!name.starts_with(node_prefix)) return std::nullopt;
    const char* first = name.data() + node_prefix.size();
    const char* last = name.data() + name.size();
    std::uint64_t index = 0;
    const auto [end, error] = std::from_chars(first, last, index);
    if (error != std::errc{} || end == first) return std::nullopt;
    return index;
}

}  // namespace

int open_device_node(const std::filesystem::path& path, int extra_flags) {
    return ::open(path.c_str(), O_RDWR | O_CLOEXEC | extra_flags);
}

int open_velna_device(std::int64_t index) { return open_velna_device(index, "/dev"); }

int open_velna_device(std::int64_t index, const std::filesystem::path& directory) {
    if (index != -1) {
        const std::filesystem::path path = directory / fmt::format("velna{}", index);
        std::error_code exists_error;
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

    std::vector<std::uint64_t> indices;
    try {
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            if (auto found = node_index(entry.path().filename().string())) indices.push_back(*found);
        }
    } catch (const std::filesystem::filesystem_error& error) {
        SPDLOG_ERROR("Filesystem error when scanning for velna devices: {}", error.what());
    }
    if (indices.empty()) return -1;

    const std::filesystem::path lowest = directory / fmt::format("velna{}", *std::ranges::min_element(indices));
    const int fd = open_device_node(lowest);
    if (fd < 0) {
        SPDLOG_ERROR("Failed to open device with lowest index: {}", lowest.string());
        return -1;
    }
    SPDLOG_DEBUG("Opened device with lowest index: {}", lowest.string());
    return fd;
}

}  // namespace vq::hal
