#include "client/context.hpp"

#include "client/detail/device_node.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/hal/pin_buffers.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vq::stream {
namespace {

int open_node(const std::filesystem::path& node) {
    detail::prepare_device_node(node);
    // Deliberately not close-on-exec. The driver releases the pins made through this node when its last
    // descriptor closes, while the service keeps the streams that use them until the process ends (it
    // tracks the process, which an exec does not end). A process that execs without tearing its streams
    // down must keep the node, or the card would go on writing into released pages.
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + node.string());
    return fd;
}

std::uint32_t driver_kind(StreamType type) {
    switch (type) {
        case StreamType::GPU:
            return pin_kind_gpu;
        case StreamType::CPU:
            return pin_kind_host;
    }
    throw std::runtime_error("unknown stream type");
}

// Room for the driver's answer: one piece per page the buffer touches, and never less than the size
// in whole pages plus one. A buffer that does not start on a page boundary touches a page more than
// its size alone says (4098 bytes from page offset 4095 touch three pages).
std::uint64_t pin_capacity(const PinRequest& request, std::uint64_t page) {
    const std::uint64_t in_page = request.address % page;
    const std::uint64_t pages_touched = request.size / page + (request.size % page + in_page + page - 1) / page;
    return std::max(request.size / page + 1, pages_touched);
}

std::string system_error_text() { return std::strerror(errno); }

}  // namespace

Context::~Context() = default;

DriverFileContext::DriverFileContext(std::uint64_t device_index)
    : DriverFileContext(detail::device_node_path(device_index)) {}

DriverFileContext::DriverFileContext(const std::filesystem::path& path) : fd(open_node(path)) {}

DriverFileContext::~DriverFileContext() {
    if (fd >= 0) hal::driver_calls().close(fd);
    while (!gpu_buffers.empty()) gpu_buffers.pop_front();
}

bool DriverFileContext::is_valid() const { return fd >= 0; }

internal::BaseGpuAlignedMemory& DriverFileContext::gpu_memory_allocate(std::uint64_t size) {
    return gpu_buffers.emplace_back(size);
}

std::vector<std::vector<PhysicalEntry>> DriverFileContext::pin_buffers(const std::vector<PinRequest>& requests) {
    std::vector<std::vector<PhysicalEntry>> results(requests.size());
    std::vector<PinBufferRecord> records(requests.size(), PinBufferRecord{});
    const auto page = static_cast<std::uint64_t>(::getpagesize());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::uint32_t kind = driver_kind(requests[i].type);
        results[i].resize(pin_capacity(requests[i], page));
        records[i].address = requests[i].address;
        records[i].size = requests[i].size;
        records[i].kind = kind;
        records[i].capacity = results[i].size();
        records[i].entries = reinterpret_cast<std::uint64_t>(results[i].data());
    }

    PinBuffersArgs argument{};
    argument.count = static_cast<std::uint32_t>(records.size());
    argument.records = reinterpret_cast<std::uint64_t>(records.data());
    if (hal::driver_calls().ioctl(fd, PIN_BUFFERS, &argument) != 0) {
        throw std::runtime_error("PIN_BUFFERS ioctl failed: " + system_error_text());
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].filled > records[i].capacity) {
            throw std::runtime_error("PIN_BUFFERS returned more entries than allocated");
        }
        results[i].resize(records[i].filled);
    }
    return results;
}

void* DriverFileContext::mmap_bar(std::uint64_t offset, std::uint64_t length, MemoryAccess access) {
    const int protection = access == MemoryAccess::READ_WRITE ? PROT_READ | PROT_WRITE : PROT_READ;
    void* mapping = ::mmap(nullptr, length, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (mapping == MAP_FAILED) throw std::runtime_error("Failed to mmap BAR region: " + system_error_text());
    return mapping;
}

}  // namespace vq::stream
