/*
 * Owns one mapping and copies bytes into and out of it, through the mapped memory or, when an
 * ActiveWindow is set, through that window's load32 and store32. Both copy directions choose
 * between three paths: whole words when offset and size are multiples of four, covering words for
 * other accesses to an active window, and a plain memcpy for the rest. A move hands over mapping
 * and window together and leaves the source with nothing to unmap.
 */
#include "service/hal/accessors/mmap_allocation.hpp"

#include <sys/mman.h>

#include <cstring>
#include <utility>

namespace vq::hal {

MMapAllocation::MMapAllocation(void* address, std::uint64_t length) : address(address), length(length) {}

MMapAllocation::MMapAllocation(void* address, std::uint64_t length, std::shared_ptr<ActiveWindow> active)
    : address(address), length(length), active(std::move(active)) {}

MMapAllocation::MMapAllocation(MMapAllocation&& other) noexcept
    : address(std::exchange(other.address, nullptr)),
      length(std::exchange(other.length, 0)),
      active(std::move(other.active)) {}

MMapAllocation& MMapAllocation::operator=(MMapAllocation&& other) noexcept {
    if (this != &other) {
        // The mapping held so far has to go first: once the address is overwritten, nothing could
        // unmap it.
        unmap();
        address = std::exchange(other.address, nullptr);
        length = std::exchange(other.length, 0);
        active = std::move(other.active);
    }
    return *this;
}

MMapAllocation::~MMapAllocation() { unmap(); }

void MMapAllocation::unmap() noexcept {
    if (address != nullptr) {
        ::munmap(address, length);
        address = nullptr;
        length = 0;
    }
    // Done outside the test, so a window held without a mapped address is let go as well.
    active.reset();
}

std::uint32_t MMapAllocation::load_word(std::uint64_t offset) const {
    if (active) return active->load32(offset);
    // The volatile access makes each call perform a real load, which the compiler may not drop or
    // reuse from an earlier one.
    return *reinterpret_cast<volatile const std::uint32_t*>(static_cast<const std::byte*>(address) + offset);
}

void MMapAllocation::store_word(std::uint64_t offset, std::uint32_t value) {
    if (active) {
        active->store32(offset, value);
        return;
    }
    *reinterpret_cast<volatile std::uint32_t*>(static_cast<std::byte*>(address) + offset) = value;
}

void MMapAllocation::read(std::uint64_t offset, std::span<std::byte> out) const {
    if (offset % 4 == 0 && out.size() % 4 == 0) {
        for (std::size_t i = 0; i < out.size(); i += 4) {
            const std::uint32_t word = load_word(offset + i);
            // Copied with memcpy because the caller's buffer need not be aligned for a 32-bit
            // store.
            std::memcpy(out.data() + i, &word, 4);
        }
        return;
    }
    if (active) {
        // An emulated core only answers whole words: read the covering words, keep the bytes asked for.
        for (std::size_t i = 0; i < out.size(); ++i) {
            const std::uint64_t at = offset + i;
            const std::uint32_t word = load_word(at & ~std::uint64_t{3});
            // For at = 6 the word at offset 4 is loaded and shifted right by 16, which leaves its
            // third byte.
            out[i] = static_cast<std::byte>(word >> (8 * (at & 3)));
        }
        return;
    }
    // An access that is not word-shaped goes to the mapping with whatever widths memcpy picks.
    std::memcpy(out.data(), static_cast<const std::byte*>(address) + offset, out.size());
}

void MMapAllocation::write(std::uint64_t offset, std::span<const std::byte> in) {
    if (offset % 4 == 0 && in.size() % 4 == 0) {
        for (std::size_t i = 0; i < in.size(); i += 4) {
            std::uint32_t word = 0;
            std::memcpy(&word, in.data() + i, 4);
            store_word(offset + i, word);
        }
        return;
    }
    // Only whole words can be stored, so each byte costs a load and a store of its covering word.
    // The other three bytes are written back as they were loaded, and the pair is not atomic.
    if (active) {
        for (std::size_t i = 0; i < in.size(); ++i) {
            const std::uint64_t at = offset + i;
            const std::uint64_t word_offset = at & ~std::uint64_t{3};
            const unsigned shift = 8 * (at & 3);
            std::uint32_t word = load_word(word_offset);
            // With at = 5 and the byte 0xAB, shift is 8, so 0x11223344 becomes 0x1122AB44.
            word = (word & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(in[i]) << shift);
            store_word(word_offset, word);
        }
        return;
    }
    std::memcpy(static_cast<std::byte*>(address) + offset, in.data(), in.size());
}

}  // namespace vq::hal
