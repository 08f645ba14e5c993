#pragma once
// The ring geometry the card can carry, checked once when a stream is registered and again before
// its descriptors are written.

#include <bit>
#include <cstdint>

namespace vq {

// Each packet sits at the start of its own allocation: a power of two from 64 to 4096 bytes, which the
// outgoing descriptor holds as log2(allocation / 64).
inline constexpr std::uint64_t smallest_allocation_size = 64;
inline constexpr std::uint64_t largest_allocation_size = 4096;

constexpr bool is_valid_allocation_size(std::uint64_t size) noexcept {
    return size >= smallest_allocation_size && size <= largest_allocation_size && std::has_single_bit(size);
}

// A packet fills whole 32-bit words of one allocation: the descriptor holds its size in words minus
// one and its beats minus one, which a size of 0 turns into all ones.
constexpr bool is_valid_packet_size(std::uint64_t packet_size, std::uint64_t allocation_size) noexcept {
    return packet_size != 0 && packet_size % 4 == 0 && packet_size <= allocation_size;
}

}  // namespace vq
