/*
 * Maps one BAR window at construction and serves register reads and writes from it. The allocation
 * checks no bounds itself, so both operations call fits first and throw RegisterError before the
 * card is touched.
 */
#include "service/hal/accessors/mmap_accessor.hpp"

#include "service/hal/accessors/register_error.hpp"

#include <sys/mman.h>

#include <cstddef>
#include <span>

namespace vq::registers::internal {

MMapAccessor::MMapAccessor(std::uint64_t offset, std::uint64_t size, hal::Accessor& accessor)
    : size(size),
      allocation(accessor.map_region(size, PROT_READ | PROT_WRITE, static_cast<std::int64_t>(offset))) {}

// Written so that no sum can wrap: a range ending exactly at the window's end is allowed.
bool MMapAccessor::fits(std::uint64_t at, std::uint64_t count) const noexcept {
    // The first test keeps size - at from wrapping below zero. With size 0x1000 and at 0xFF8, 8
    // bytes remain, so a count of 2 fits and 3 does not.
    return at <= size && count <= (size - at) / 4;
}

std::vector<std::uint32_t> MMapAccessor::read(std::uint64_t at, std::uint64_t count) const {
    if (!fits(at, count)) throw RegisterError("Trying to read out of bounds");
    std::vector<std::uint32_t> words(count, 0);
    // The span's size is a multiple of four, so an aligned `at` is enough to get 32-bit accesses.
    allocation.read(at, std::as_writable_bytes(std::span(words)));
    return words;
}

void MMapAccessor::write(std::uint64_t at, const std::vector<std::uint32_t>& words) {
    if (!fits(at, words.size())) throw RegisterError("Trying to write out of bounds");
    allocation.write(at, std::as_bytes(std::span(words)));
}

}  // namespace vq::registers::internal
