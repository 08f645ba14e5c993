/*
 * Gives typed access to the descriptor tables in a card's BAR image. An accessor turns a port or
 * slot number into a byte offset, load gathers the little-endian bytes there into one integer, and
 * a decode function splits that into fields where the entry is packed. Writes go back through
 * store the same way. Nothing is cached, so each read shows the image as it is at that moment.
 */
#include "emu/descriptor_tables.hpp"

#include "emu/card_layout.hpp"

namespace vq::emu {
namespace {

// The width must stay below 64, as a shift by the full word size is undefined; the widest field
// here has 52 bits.
constexpr std::uint64_t bits(std::uint64_t image, unsigned first, unsigned width) {
    return (image >> first) & ((std::uint64_t{1} << width) - 1);
}

}  // namespace

// For example, 0x0380140F gives packet_words_minus_one 15, first_slot 5 and last_slot 7. The final
// shift leaves just the reserved bits, so it needs no mask.
IncomingPortImage decode_incoming_port(std::uint64_t image) {
    return {static_cast<std::uint32_t>(bits(image, 0, 10)), static_cast<std::uint32_t>(bits(image, 10, 13)),
            static_cast<std::uint32_t>(bits(image, 23, 13)), image >> 36};
}

OutgoingPortImage decode_outgoing_port(std::uint64_t image) {
    return {bits(image, 0, 1) != 0,
            static_cast<std::uint32_t>(bits(image, 1, 12)),
            static_cast<std::uint32_t>(bits(image, 13, 10)),
            static_cast<std::uint32_t>(bits(image, 23, 6)),
            static_cast<std::uint32_t>(bits(image, 29, 3)),
            static_cast<std::uint32_t>(bits(image, 32, 13)),
            static_cast<std::uint32_t>(bits(image, 45, 13)),
            image >> 58};
}

DmaSlotImage decode_dma_slot(std::uint64_t low, std::uint64_t high) {
    // The packet count straddles the two words: its low 12 bits end the first, its high 20 bits
    // begin the second.
    return {bits(low, 0, 52), (low >> 52) | (bits(high, 0, 20) << 12), high >> 20};
}

// The view starts at BAR offset 0, so the window constants index it directly. It does not own the
// bytes, which must outlive this object.
DescriptorTables::DescriptorTables(const CardFile& file) : bar(file.region(0, layout::bar_size)) {}

// Takes at most 8 bytes, all of which must lie within the BAR. Building the value byte by byte
// gives the same result whatever the host's byte order.
std::uint64_t DescriptorTables::load(std::uint64_t bar_offset, std::size_t bytes) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        value |= std::uint64_t{std::to_integer<std::uint8_t>(bar[bar_offset + i])} << (8 * i);
    }
    return value;
}

// The cast keeps the low 8 bits of each shifted value, so 0x01020304 is stored as 04 03 02 01.
void DescriptorTables::store(std::uint64_t bar_offset, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) bar[bar_offset + i] = static_cast<std::byte>(value >> (8 * i));
}

IncomingPortImage DescriptorTables::incoming_port(std::uint32_t port) const {
    return decode_incoming_port(load(descriptor_windows::incoming_ports + 8 * std::uint64_t{port}, 8));
}

OutgoingPortImage DescriptorTables::outgoing_port(std::uint32_t port) const {
    return decode_outgoing_port(load(descriptor_windows::outgoing_ports + 8 * std::uint64_t{port}, 8));
}

// Entries take 16 bytes, so slot 2 lies at 0xD00020, its low word first. The slot must be below
// dma_slots, or the offset leaves this table.
DmaSlotImage DescriptorTables::dma_write_slot(std::uint32_t slot) const {
    const std::uint64_t at = descriptor_windows::dma_write_slots + 16 * std::uint64_t{slot};
    return decode_dma_slot(load(at, 8), load(at + 8, 8));
}

DmaSlotImage DescriptorTables::dma_read_slot(std::uint32_t slot) const {
    const std::uint64_t at = descriptor_windows::dma_read_slots + 16 * std::uint64_t{slot};
    return decode_dma_slot(load(at, 8), load(at + 8, 8));
}

// The entry is a page number, not a byte address, and is returned undecoded.
std::uint64_t DescriptorTables::pi_page(std::uint32_t port) const {
    return load(descriptor_windows::pi_addresses + 8 * std::uint64_t{port}, 8);
}

std::uint32_t DescriptorTables::producer_index(std::uint32_t port) const {
    return static_cast<std::uint32_t>(load(descriptor_windows::producer_indexes + 4 * std::uint64_t{port}, 4));
}

void DescriptorTables::write_producer_index(std::uint32_t port, std::uint32_t value) {
    store(descriptor_windows::producer_indexes + 4 * std::uint64_t{port}, value, 4);
}

OutgoingStateImage DescriptorTables::outgoing_state(std::uint32_t port) const {
    const std::uint64_t at = descriptor_windows::outgoing_states + 16 * std::uint64_t{port};
    return {static_cast<std::uint32_t>(load(at, 4)), static_cast<std::uint32_t>(load(at + 4, 4)),
            static_cast<std::uint8_t>(load(at + 8, 1))};
}

// Must keep the same offsets as outgoing_state, which reads these fields back.
void DescriptorTables::write_outgoing_state(std::uint32_t port, const OutgoingStateImage& state) {
    const std::uint64_t at = descriptor_windows::outgoing_states + 16 * std::uint64_t{port};
    store(at, state.produced, 4);
    store(at + 4, state.consumed, 4);
    store(at + 8, state.fsm, 1);
    // Clears the reserved bytes 9 to 15, so that the whole 16-byte entry is defined after a write.
    store(at + 9, 0, 7);
}

}  // namespace vq::emu
