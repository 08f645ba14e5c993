#pragma once
// The seven descriptor records of the card's descriptor tables and their bit images. The images are
// the FPGA design's format: little-endian, fields at fixed bit positions, reserved bits zero. Writing
// an image does not mask the fields (the writers keep every value within its width); reading one masks
// each field to its width. Neither operation touches the card: the device memory manager copies the
// images to and from the mapped windows.
//
// The field names are also the keys of the descriptor-table dump.

#include <boost/describe/class.hpp>

#include <cstddef>
#include <cstdint>

namespace vq {

// Where an incoming stream's packets are written; one per port.
struct IncomingDescriptor {
    static constexpr std::size_t image_size = 8;

    std::uint16_t packet_size = 0;  // in 32-bit words, minus 1
    std::uint16_t write_address_start = 0;
    std::uint16_t write_address_end = 0;  // inclusive

    void serialize(void* out) const;
    static IncomingDescriptor deserialize(const void* in);

    friend bool operator==(const IncomingDescriptor&, const IncomingDescriptor&) = default;
};
BOOST_DESCRIBE_STRUCT(IncomingDescriptor, (), (packet_size, write_address_start, write_address_end))

// Where an outgoing stream's packets are read from; one per port.
struct OutgoingDescriptor {
    static constexpr std::size_t image_size = 8;

    bool inline_enable = false;  // packets of at most 8 bytes
    std::uint16_t packet_address_start = 0;
    std::uint16_t packet_size = 0;  // in 32-bit words, minus 1
    std::uint8_t packet_beats = 0;  // 64-byte beats per packet, minus 1
    std::uint8_t packet_stride = 0;  // log2(allocation size / 64)
    std::uint16_t read_address_start = 0;
    std::uint16_t read_address_end = 0;  // inclusive

    void serialize(void* out) const;
    static OutgoingDescriptor deserialize(const void* in);

    friend bool operator==(const OutgoingDescriptor&, const OutgoingDescriptor&) = default;
};
BOOST_DESCRIBE_STRUCT(OutgoingDescriptor, (),
                      (inline_enable, packet_address_start, packet_size, packet_beats, packet_stride,
                       read_address_start, read_address_end))

// One physically contiguous chunk of an incoming stream's buffer; one per DMA write slot.
struct DmaWriteDescriptor {
    static constexpr std::size_t image_size = 16;

    std::uint64_t physical_address = 0;  // 4 KiB page number
    std::uint32_t packet_number = 0;     // packets in the chunk, minus 1

    void serialize(void* out) const;
    static DmaWriteDescriptor deserialize(const void* in);

    friend bool operator==(const DmaWriteDescriptor&, const DmaWriteDescriptor&) = default;
};
BOOST_DESCRIBE_STRUCT(DmaWriteDescriptor, (), (physical_address, packet_number))

// One physically contiguous chunk of an outgoing stream's buffer; one per DMA read slot. Same image as
// the write descriptor.
struct DmaReadDescriptor {
    static constexpr std::size_t image_size = 16;

    std::uint64_t physical_address = 0;  // 4 KiB page number
    std::uint32_t packet_number = 0;     // packets in the chunk, minus 1

    void serialize(void* out) const;
    static DmaReadDescriptor deserialize(const void* in);

    friend bool operator==(const DmaReadDescriptor&, const DmaReadDescriptor&) = default;
};
BOOST_DESCRIBE_STRUCT(DmaReadDescriptor, (), (physical_address, packet_number))

// The host page whose first word receives an incoming stream's producer index; one per port.
struct IncomingPIAddressDescriptor {
    static constexpr std::size_t image_size = 8;

    std::uint64_t pi_physical_address = 0;  // 4 KiB page number, all 64 bits

    void serialize(void* out) const;
    static IncomingPIAddressDescriptor deserialize(const void* in);

    friend bool operator==(const IncomingPIAddressDescriptor&, const IncomingPIAddressDescriptor&) = default;
};
BOOST_DESCRIBE_STRUCT(IncomingPIAddressDescriptor, (), (pi_physical_address))

// The card's producer index of an incoming stream; one per port.
struct IncomingPIDescriptor {
    static constexpr std::size_t image_size = 4;

    std::uint32_t producer_index = 0;

    void serialize(void* out) const;
    static IncomingPIDescriptor deserialize(const void* in);

    friend bool operator==(const IncomingPIDescriptor&, const IncomingPIDescriptor&) = default;
};
BOOST_DESCRIBE_STRUCT(IncomingPIDescriptor, (), (producer_index))

// The card's progress on an outgoing stream; one per port, written by the card only.
struct OutgoingStateDescriptor {
    static constexpr std::size_t image_size = 16;

    std::uint32_t producer_index = 0;
    std::uint32_t consumer_index = 0;
    std::uint8_t stream_fsm = 0;  // 0: nothing left to send

    void serialize(void* out) const;
    static OutgoingStateDescriptor deserialize(const void* in);

    friend bool operator==(const OutgoingStateDescriptor&, const OutgoingStateDescriptor&) = default;
};
BOOST_DESCRIBE_STRUCT(OutgoingStateDescriptor, (), (producer_index, consumer_index, stream_fsm))

}  // namespace vq
