#pragma once

#include <cstdint>

namespace vq {

// Move-only owner of one shared read-write mapping of a device file (the management stream's
// doorbell page). The descriptor is not owned.
class MmapRegion {
public:
    // Nothing mapped yet.
    MmapRegion() noexcept = default;
    // Throws std::runtime_error("Failed to mmap region") and leaves nothing mapped on failure.
    MmapRegion(int fd, std::uint64_t length, std::int64_t offset);
    MmapRegion(const MmapRegion&) = delete;
    MmapRegion& operator=(const MmapRegion&) = delete;
    MmapRegion(MmapRegion&& other) noexcept;
    MmapRegion& operator=(MmapRegion&& other) noexcept;
    ~MmapRegion();

    void reset() noexcept;
    void* get_address() const noexcept { return address; }
    std::uint64_t get_length() const noexcept { return length; }

private:
    void* address = nullptr;
    std::uint64_t length = 0;
};

}  // namespace vq
