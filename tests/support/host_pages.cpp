#include "tests/support/host_pages.hpp"

#include <sys/mman.h>

#include <stdexcept>

namespace vq::testing {

// Maps zero-filled pages private to this process.
HostPages::HostPages(std::uint64_t bytes) : length(bytes) {
    start = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not as null.
    if (start == MAP_FAILED) throw std::runtime_error("cannot map host pages");
}

HostPages::~HostPages() { ::munmap(start, length); }

}  // namespace vq::testing
