#include "emu/flash_cells.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vq::emu {
namespace {

void check_range(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    if (offset > size || length > size - offset) throw std::out_of_range("flash access outside the emulated flash");
}

// Zeroes a range of the shared mapping; whole pages become holes of the file where it can.
void zero(std::byte* begin, std::uint64_t length) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(begin);
    const auto last = first + length;
    const auto inner_first = (first + page - 1) / page * page;
    const auto inner_last = last / page * page;
    if (inner_first >= inner_last) {
        std::memset(begin, 0, length);
        return;
    }
    std::memset(begin, 0, inner_first - first);
    std::memset(reinterpret_cast<std::byte*>(inner_last), 0, last - inner_last);
    auto* inner = reinterpret_cast<std::byte*>(inner_first);
    if (::madvise(inner, inner_last - inner_first, MADV_REMOVE) == 0) return;
    // The file system cannot punch holes: clear only the pages that hold something, so that erasing
    // a large flash does not fill the sparse file.
    for (auto* page_start = inner; page_start < reinterpret_cast<std::byte*>(inner_last); page_start += page) {
        if (std::any_of(page_start, page_start + page, [](std::byte b) { return b != std::byte{0}; })) {
            std::memset(page_start, 0, page);
        }
    }
}

// Tests read and write whole images: one copy, then the inversion eight bytes at a time.
void copy_inverted(std::byte* destination, const std::byte* source, std::size_t length) {
    if (length == 0) return;
    std::memcpy(destination, source, length);
    std::byte* at = destination;
    std::byte* const end = destination + length;
    for (; end - at >= 8; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, at, sizeof word);
        word = ~word;
        std::memcpy(at, &word, sizeof word);
    }
    for (; at != end; ++at) *at = ~*at;
}

}  // namespace

FlashCells::FlashCells(std::span<std::byte> storage) : storage(storage) {}

std::byte FlashCells::read(std::uint64_t offset) const {
    check_range(offset, 1, size());
    return ~storage[offset];
}

void FlashCells::read(std::uint64_t offset, std::span<std::byte> destination) const {
    check_range(offset, destination.size(), size());
    copy_inverted(destination.data(), storage.data() + offset, destination.size());
}

void FlashCells::program(std::uint64_t offset, std::span<const std::byte> data) {
    check_range(offset, data.size(), size());
    // Stored inverted: clearing a bit of the value sets it in the file.
    for (std::size_t i = 0; i < data.size(); ++i) storage[offset + i] |= ~data[i];
}

void FlashCells::erase(std::uint64_t offset, std::uint64_t length) {
    check_range(offset, length, size());
    zero(storage.data() + offset, length);
}

void FlashCells::write(std::uint64_t offset, std::span<const std::byte> data) {
    check_range(offset, data.size(), size());
    copy_inverted(storage.data() + offset, data.data(), data.size());
}

}  // namespace vq::emu
