/*
 * Maps part of a device file and unmaps it once, on reset, on move assignment or in the
 * destructor. A null address marks the empty state, which default-constructed and moved-from
 * objects share.
 */
#include "service/hal/accessors/mmap_region.hpp"

#include "service/hal/driver_calls.hpp"

#include <sys/mman.h>

#include <stdexcept>
#include <utility>

namespace vq {

MmapRegion::MmapRegion(int fd, std::uint64_t length, std::int64_t offset) {
    void* mapped = hal::driver_map(length, PROT_READ | PROT_WRITE, fd, offset);
    // mmap signals failure with MAP_FAILED, which is not null, so the members are set only after
    // this check.
    if (mapped == MAP_FAILED) throw std::runtime_error("Failed to mmap region");
    address = mapped;
    this->length = length;
}

MmapRegion::MmapRegion(MmapRegion&& other) noexcept
    : address(std::exchange(other.address, nullptr)), length(std::exchange(other.length, 0)) {}

MmapRegion& MmapRegion::operator=(MmapRegion&& other) noexcept {
    if (this != &other) {
        reset();
        address = std::exchange(other.address, nullptr);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

MmapRegion::~MmapRegion() { reset(); }

void MmapRegion::reset() noexcept {
    if (address != nullptr) {
        ::munmap(address, length);
        // Clearing the address makes a repeated reset, or the destructor after one, do nothing.
        address = nullptr;
        length = 0;
    }
}

}  // namespace vq
