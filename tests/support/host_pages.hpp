#pragma once

#include <cstdint>

namespace vq::testing {

// Page-aligned anonymous host memory, unmapped when dropped: what a client would pin for DMA.
class HostPages {
public:
    explicit HostPages(std::uint64_t bytes);
    ~HostPages();
    HostPages(const HostPages&) = delete;
    HostPages& operator=(const HostPages&) = delete;
    void* address() const noexcept { return start; }
    std::uint64_t size() const noexcept { return length; }

private:
    void* start;
    std::uint64_t length;
};

}  // namespace vq::testing
