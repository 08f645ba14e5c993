/*
 * Maps two adjacent pages in one call and closes the second, so that one unmap of the whole span
 * releases both.
 */
#include "service/memory/dma_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>

namespace vq {
namespace {

std::uint64_t page_size() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

void unmap_with_guard(void* page) {
    if (page != nullptr) ::munmap(page, 2 * page_size());
}

}  // namespace

GuardedDmaBuffer make_guarded_dma_buffer(std::uint64_t size) {
    const std::uint64_t page = page_size();
    // The guard starts at the page boundary, so an access past `size` but still inside the first
    // page does not fault.
    if (size > page) throw std::runtime_error("DMA buffer larger than one page is not supported");
    void* mapping = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::runtime_error("Failed to mmap DMA buffer");
    // No owner holds the mapping yet, so a failure here has to unmap it by hand.
    if (::mprotect(static_cast<std::byte*>(mapping) + page, page, PROT_NONE) != 0) {
        ::munmap(mapping, 2 * page);
        throw std::runtime_error("Failed to set DMA guard page");
    }
    return GuardedDmaBuffer(mapping, &unmap_with_guard);
}

}  // namespace vq
