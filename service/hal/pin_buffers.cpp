#include "service/hal/pin_buffers.hpp"

#include "service/hal/dma_page.hpp"
#include "service/hal/driver_calls.hpp"

#include <stdexcept>

namespace vq::hal {
namespace {

[[noreturn]] void pin_failed() { throw std::runtime_error("PIN_BUFFERS ioctl failed"); }

}  // namespace

std::vector<std::vector<PhysicalEntry>> pin_buffers(int fd, const std::vector<PinRequest>& requests) {
    std::vector<std::vector<PhysicalEntry>> results(requests.size());
    std::vector<PinBufferRecord> records(requests.size(), PinBufferRecord{});
    for (std::size_t i = 0; i < requests.size(); ++i) {
        results[i].resize(requests[i].size / dma_page_size + 1, PhysicalEntry{0, 0});
        records[i].address = reinterpret_cast<std::uint64_t>(requests[i].address);
        records[i].size = requests[i].size;
        records[i].kind = requests[i].kind;
        records[i].capacity = results[i].size();
        records[i].entries = reinterpret_cast<std::uint64_t>(results[i].data());
        records[i].filled = 0;
    }

    PinBuffersArgs argument{};
    argument.count = static_cast<std::uint32_t>(requests.size());
    argument.records = reinterpret_cast<std::uint64_t>(records.data());
    if (driver_ioctl(fd, PIN_BUFFERS, &argument) < 0) pin_failed();

    // A count above what we offered means the driver overran our array, and a buffer with no piece
    // cannot be handed to the card: either would put physical page 0 into a descriptor.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (records[i].filled > records[i].capacity || records[i].filled == 0) pin_failed();
        results[i].resize(records[i].filled);
    }
    return results;
}

}  // namespace vq::hal
