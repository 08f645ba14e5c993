#pragma once
// The card's side of its descriptor windows: where each table lies in the BAR image and how the card
// reads its entries, taken from the hardware's bit tables. Written apart from the service's descriptor
// code on purpose, so that a test on the emulated card catches a fault in either instead of sharing it.

#include "emu/card_file.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vq::emu {

namespace descriptor_windows {
inline constexpr std::uint64_t incoming_ports = 0xE00000;    // 1024 entries of 8 bytes
inline constexpr std::uint64_t outgoing_ports = 0xDC0000;    // 1024 entries of 8 bytes
inline constexpr std::uint64_t dma_write_slots = 0xD00000;   // 8192 entries of 16 bytes
inline constexpr std::uint64_t dma_read_slots = 0xD40000;    // 8192 entries of 16 bytes
inline constexpr std::uint64_t outgoing_states = 0xCC0000;   // 1024 entries of 16 bytes
inline constexpr std::uint64_t pi_addresses = 0xC40000;      // 1024 entries of 8 bytes
inline constexpr std::uint64_t producer_indexes = 0xC80000;  // 1024 entries of 4 bytes
}  // namespace descriptor_windows

inline constexpr std::uint32_t card_ports = 1024;
inline constexpr std::uint32_t dma_slots = 8192;
inline constexpr std::uint32_t packet_address_slots = 4096;

// An incoming port: bits 0-9 packet size in words minus 1, 10-22 first write slot, 23-35 last write
// slot, 36-63 reserved.
struct IncomingPortImage {
    std::uint32_t packet_words_minus_one = 0;
    std::uint32_t first_slot = 0;
    std::uint32_t last_slot = 0;
    std::uint64_t reserved = 0;
};

// An outgoing port: bit 0 inline, 1-12 first packet-address slot, 13-22 packet size in words minus 1,
// 23-28 64-byte beats minus 1, 29-31 log2(allocation / 64), 32-44 first read slot, 45-57 last read
// slot, 58-63 reserved.
struct OutgoingPortImage {
    bool inline_packets = false;
    std::uint32_t first_packet_address = 0;
    std::uint32_t packet_words_minus_one = 0;
    std::uint32_t beats_minus_one = 0;
    std::uint32_t stride_log2 = 0;
    std::uint32_t first_slot = 0;
    std::uint32_t last_slot = 0;
    std::uint64_t reserved = 0;
};

// A DMA slot (128 bits): bits 0-51 page number, 52-83 packets minus 1, 84-127 reserved.
struct DmaSlotImage {
    std::uint64_t page = 0;
    std::uint64_t packets_minus_one = 0;
    std::uint64_t reserved = 0;  // bits 84-127, shifted down
};

// An outgoing port's progress as the card reports it: bytes 0-3, 4-7 and 8; 9-15 reserved.
struct OutgoingStateImage {
    std::uint32_t produced = 0;
    std::uint32_t consumed = 0;
    std::uint8_t fsm = 0;
};

IncomingPortImage decode_incoming_port(std::uint64_t image);
OutgoingPortImage decode_outgoing_port(std::uint64_t image);
DmaSlotImage decode_dma_slot(std::uint64_t low, std::uint64_t high);

// The descriptor windows of one card file, read and written as the card does: little-endian words at
// fixed places.
class DescriptorTables {
public:
    explicit DescriptorTables(const CardFile& file);

    IncomingPortImage incoming_port(std::uint32_t port) const;
    OutgoingPortImage outgoing_port(std::uint32_t port) const;
    DmaSlotImage dma_write_slot(std::uint32_t slot) const;
    DmaSlotImage dma_read_slot(std::uint32_t slot) const;
    // The page number whose first word receives the port's producer index (all 64 bits).
    std::uint64_t pi_page(std::uint32_t port) const;
    std::uint32_t producer_index(std::uint32_t port) const;
    // The card keeps each incoming port's producer index here as well as sending it to the host.
    void write_producer_index(std::uint32_t port, std::uint32_t value);
    OutgoingStateImage outgoing_state(std::uint32_t port) const;
    void write_outgoing_state(std::uint32_t port, const OutgoingStateImage& state);

private:
    std::uint64_t load(std::uint64_t bar_offset, std::size_t bytes) const;
    void store(std::uint64_t bar_offset, std::uint64_t value, std::size_t bytes);

    std::span<std::byte> bar;
};

}  // namespace vq::emu
