/*
 * Converts the descriptor structs to and from the card's byte images. The packed records are
 * assembled in 64-bit words by shifting fields into place, then stored byte by byte; reading
 * reverses this with shifts and masks. Both DMA records share one pair of helpers, since their
 * images are the same. The caller's buffer must hold image_size bytes but needs no particular
 * alignment, because it is accessed only as single bytes.
 */
#include "service/memory/descriptors.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>

namespace vq {
namespace {

// Images are little-endian whatever the host's byte order.
void store_le(void* out, std::uint64_t value, std::size_t bytes) {
    // The lowest byte goes first: 0x1234 stored in 2 bytes gives 0x34, then 0x12. Higher bytes of
    // the value that do not fit are dropped. At most 8 bytes may be asked for, as a shift by 64 is
    // undefined.
    auto* p = static_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < bytes; ++i) {
        p[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// Inverse of store_le, with the same limit of 8 bytes. Bytes beyond the requested count stay zero
// in the result.
std::uint64_t load_le(const void* in, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(in);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        // The byte is widened before the shift; left as a promoted int, it could not be shifted by
        // 32 or more.
        value |= std::uint64_t{p[i]} << (8 * i);
    }
    return value;
}

// Gives the lowest width bits set, so 13 yields 0x1FFF. The width must stay below 64, where the
// shift would be undefined.
constexpr std::uint64_t mask(unsigned width) { return (std::uint64_t{1} << width) - 1; }

// Turns a pointer into an integer so that the trace lines can print it in hex.
std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

const void* offset(const void* p, std::size_t bytes) { return static_cast<const unsigned char*>(p) + bytes; }
void* offset(void* p, std::size_t bytes) { return static_cast<unsigned char*>(p) + bytes; }

// Incoming: packet_size bits 0-9, write_address_start 10-22, write_address_end 23-35.
constexpr unsigned in_start_shift = 10;
// Follows from the start field: 10 + 13 = 23. The end field then stops at bit 35, leaving bits
// 36-63 zero.
constexpr unsigned in_end_shift = 23;
constexpr unsigned in_packet_size_width = 10;
// Shared by the start and end fields of both stream descriptors, so slot numbers run from 0 to
// 8191.
constexpr unsigned slot_width = 13;

// Outgoing: inline_enable bit 0, packet_address_start 1-12, packet_size 13-22, packet_beats 23-28,
// packet_stride 29-31, read_address_start 32-44, read_address_end 45-57.
constexpr unsigned out_packet_address_shift = 1;
constexpr unsigned out_packet_size_shift = 13;
constexpr unsigned out_beats_shift = 23;
constexpr unsigned out_stride_shift = 29;
constexpr unsigned out_start_shift = 32;
// 32 + 13 = 45, and the field ends at bit 57, so the top six bits of the image stay zero.
constexpr unsigned out_end_shift = 45;
constexpr unsigned out_packet_address_width = 12;
constexpr unsigned out_packet_size_width = 10;
constexpr unsigned out_beats_width = 6;
constexpr unsigned out_stride_width = 3;

// DMA: physical_address bits 0-51, packet_number bits 52-83 (split over the two 64-bit words).
constexpr unsigned dma_address_width = 52;
// The address leaves 64 - 52 = 12 bits of the low word for the packet number; the other 32 - 12 =
// 20 bits go to the high word.
constexpr unsigned dma_number_low_bits = 64 - dma_address_width;
constexpr unsigned dma_number_high_width = 32 - dma_number_low_bits;

struct DmaImage {
    std::uint64_t low;
    std::uint64_t high;
};

// For packet number 0x12345, the left shift by 52 pushes all but the lowest 12 bits out, so the
// low word carries 0x345 above the address, and the high word gets 0x12345 >> 12 = 0x12. An
// address of more than 52 bits would be mixed into the packet number. The words are returned so
// that callers can trace them.
DmaImage write_dma_image(void* out, std::uint64_t physical_address, std::uint32_t packet_number) {
    const DmaImage image{
        .low = physical_address | (std::uint64_t{packet_number} << dma_address_width),
        .high = std::uint64_t{packet_number} >> dma_number_low_bits,
    };
    store_le(out, image.low, 8);
    store_le(offset(out, 8), image.high, 8);
    return image;
}

// Works for a descriptor type that has physical_address and packet_number members; the caller
// names it, as it cannot be deduced from the pointer.
template <class Descriptor>
Descriptor read_dma_image(const void* in) {
    const std::uint64_t low = load_le(in, 8);
    const std::uint64_t high = load_le(offset(in, 8), 8);
    Descriptor descriptor;
    descriptor.physical_address = low & mask(dma_address_width);
    // Joins the halves again: 0x345 from the low word and 0x12 << 12 = 0x12000 from the high word
    // give 0x12345. The mask discards the high word's reserved bits.
    descriptor.packet_number = static_cast<std::uint32_t>((low >> dma_address_width) |
                                                          ((high & mask(dma_number_high_width)) << dma_number_low_bits));
    return descriptor;
}

}  // namespace

void IncomingDescriptor::serialize(void* out) const {
    // Packet size 15, start 2 and end 5 give 0xF | 0x800 | 0x2800000 = 0x280080F. A packet size of
    // 0x400 would spill into bit 0 of the start field, so values must fit before they get here.
    const std::uint64_t image = std::uint64_t{packet_size} | (std::uint64_t{write_address_start} << in_start_shift) |
                                (std::uint64_t{write_address_end} << in_end_shift);
    store_le(out, image, image_size);
    SPDLOG_TRACE("IncomingDescriptor: packet_size={:#x} write_addr_start={:#x} write_addr_end={:#x} "
                 "serialized=[{:#x}] {:#018x}",
                 packet_size, write_address_start, write_address_end, address(out), image);
}

IncomingDescriptor IncomingDescriptor::deserialize(const void* in) {
    // Bits 36-63 are ignored, so a set reserved bit does not show up in the result or in
    // comparisons.
    const std::uint64_t image = load_le(in, image_size);
    const IncomingDescriptor descriptor{
        .packet_size = static_cast<std::uint16_t>(image & mask(in_packet_size_width)),
        .write_address_start = static_cast<std::uint16_t>((image >> in_start_shift) & mask(slot_width)),
        .write_address_end = static_cast<std::uint16_t>((image >> in_end_shift) & mask(slot_width)),
    };
    SPDLOG_TRACE("Deserialized IncomingDescriptor: packet_size={:#x} write_addr_start={:#x} write_addr_end={:#x} "
                 "from=[{:#x}]",
                 descriptor.packet_size, descriptor.write_address_start, descriptor.write_address_end, address(in));
    return descriptor;
}

void OutgoingDescriptor::serialize(void* out) const {
    // Each field is widened to 64 bits before its shift, since the read addresses start at bit 32
    // and beyond. An oversized field would corrupt its neighbour: packet_beats of 64 would set the
    // lowest bit of packet_stride.
    const std::uint64_t image =
        std::uint64_t{inline_enable} | (std::uint64_t{packet_address_start} << out_packet_address_shift) |
        (std::uint64_t{packet_size} << out_packet_size_shift) | (std::uint64_t{packet_beats} << out_beats_shift) |
        (std::uint64_t{packet_stride} << out_stride_shift) | (std::uint64_t{read_address_start} << out_start_shift) |
        (std::uint64_t{read_address_end} << out_end_shift);
    store_le(out, image, image_size);
    SPDLOG_TRACE("OutgoingDescriptor: inline={} pkt_addr_start={:#x} pkt_size={:#x} pkt_beats={:#x} "
                 "pkt_stride={:#x} read_addr_start={:#x} read_addr_end={:#x} serialized=[{:#x}] {:#018x}",
                 inline_enable, packet_address_start, packet_size, packet_beats, packet_stride, read_address_start,
                 read_address_end, address(out), image);
}

OutgoingDescriptor OutgoingDescriptor::deserialize(const void* in) {
    const std::uint64_t image = load_le(in, image_size);
    // The masks use the same shifts and widths as the layout constants above, so a descriptor
    // whose fields fit comes back equal after a round trip.
    const OutgoingDescriptor descriptor{
        .inline_enable = (image & 1) != 0,
        .packet_address_start =
            static_cast<std::uint16_t>((image >> out_packet_address_shift) & mask(out_packet_address_width)),
        .packet_size = static_cast<std::uint16_t>((image >> out_packet_size_shift) & mask(out_packet_size_width)),
        .packet_beats = static_cast<std::uint8_t>((image >> out_beats_shift) & mask(out_beats_width)),
        .packet_stride = static_cast<std::uint8_t>((image >> out_stride_shift) & mask(out_stride_width)),
        .read_address_start = static_cast<std::uint16_t>((image >> out_start_shift) & mask(slot_width)),
        .read_address_end = static_cast<std::uint16_t>((image >> out_end_shift) & mask(slot_width)),
    };
    SPDLOG_TRACE("Deserialized OutgoingDescriptor: inline={} pkt_addr_start={:#x} pkt_size={:#x} pkt_beats={:#x} "
                 "pkt_stride={:#x} read_addr_start={:#x} read_addr_end={:#x} from=[{:#x}]",
                 descriptor.inline_enable, descriptor.packet_address_start, descriptor.packet_size,
                 descriptor.packet_beats, descriptor.packet_stride, descriptor.read_address_start,
                 descriptor.read_address_end, address(in));
    return descriptor;
}

void DmaWriteDescriptor::serialize(void* out) const {
    const DmaImage image = write_dma_image(out, physical_address, packet_number);
    // The high word is printed first and the low word padded to 16 digits, so both read as one
    // 128-bit number.
    SPDLOG_TRACE("DmaWriteDescriptor: physical_address={:#x} packet_number={:#x} serialized=[{:#x}] {:#018x}{:016x}",
                 physical_address, packet_number, address(out), image.high, image.low);
}

DmaWriteDescriptor DmaWriteDescriptor::deserialize(const void* in) {
    // The packet number stays in its stored form, one less than the count.
    const auto descriptor = read_dma_image<DmaWriteDescriptor>(in);
    SPDLOG_TRACE("Deserialized DmaWriteDescriptor: physical_address={:#x} packet_number={:#x} from=[{:#x}]",
                 descriptor.physical_address, descriptor.packet_number, address(in));
    return descriptor;
}

void DmaReadDescriptor::serialize(void* out) const {
    const DmaImage image = write_dma_image(out, physical_address, packet_number);
    SPDLOG_TRACE("DmaReadDescriptor: physical_address={:#x} packet_number={:#x} serialized=[{:#x}] {:#018x}{:016x}",
                 physical_address, packet_number, address(out), image.high, image.low);
}

DmaReadDescriptor DmaReadDescriptor::deserialize(const void* in) {
    const auto descriptor = read_dma_image<DmaReadDescriptor>(in);
    SPDLOG_TRACE("Deserialized DmaReadDescriptor: physical_address={:#x} packet_number={:#x} from=[{:#x}]",
                 descriptor.physical_address, descriptor.packet_number, address(in));
    return descriptor;
}

void IncomingPIAddressDescriptor::serialize(void* out) const {
    // The page number fills the whole image, so there is nothing to shift or mask.
    store_le(out, pi_physical_address, image_size);
    SPDLOG_TRACE("IncomingPIAddressDescriptor: physical_address={:#x} serialized=[{:#x}] {:#018x}",
                 pi_physical_address, address(out), pi_physical_address);
}

IncomingPIAddressDescriptor IncomingPIAddressDescriptor::deserialize(const void* in) {
    return {.pi_physical_address = load_le(in, image_size)};
}

// Exactly 4 bytes are written, so the next entry of a packed table is not touched.
void IncomingPIDescriptor::serialize(void* out) const { store_le(out, producer_index, image_size); }

IncomingPIDescriptor IncomingPIDescriptor::deserialize(const void* in) {
    // Only 4 bytes are loaded, so narrowing to 32 bits loses nothing.
    const IncomingPIDescriptor descriptor{.producer_index = static_cast<std::uint32_t>(load_le(in, image_size))};
    SPDLOG_TRACE("Deserialized IncomingPIDescriptor: producer_index={} from=[{:#x}]", descriptor.producer_index,
                 address(in));
    return descriptor;
}

// Bytes 0-3 producer index, 4-7 consumer index, 8 state machine, 9-15 reserved.
void OutgoingStateDescriptor::serialize(void* out) const {
    // These fields sit on byte boundaries, so each is stored on its own instead of being packed
    // into a word first.
    store_le(out, producer_index, 4);
    store_le(offset(out, 4), consumer_index, 4);
    store_le(offset(out, 8), stream_fsm, 1);
    // Zeroes the reserved tail, so all 16 bytes of the image are defined whatever the buffer held
    // before.
    store_le(offset(out, 9), 0, 7);
}

OutgoingStateDescriptor OutgoingStateDescriptor::deserialize(const void* in) {
    // Bytes 9-15 are not read, so whatever they hold has no effect on the result.
    return {
        .producer_index = static_cast<std::uint32_t>(load_le(in, 4)),
        .consumer_index = static_cast<std::uint32_t>(load_le(offset(in, 4), 4)),
        .stream_fsm = static_cast<std::uint8_t>(load_le(offset(in, 8), 1)),
    };
}

}  // namespace vq
