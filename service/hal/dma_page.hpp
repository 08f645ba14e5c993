#pragma once
// The page in which the card and its driver address host memory: the driver pins whole pages, and the
// card's descriptors hold page numbers, so every buffer chunk and producer-index word that the card
// reaches must start on a page.

#include <cstdint>

namespace vq {

inline constexpr std::uint64_t dma_page_shift = 12;
inline constexpr std::uint64_t dma_page_size = std::uint64_t{1} << dma_page_shift;

constexpr bool is_page_aligned(std::uint64_t physical_address) noexcept {
    return physical_address % dma_page_size == 0;
}

}  // namespace vq
