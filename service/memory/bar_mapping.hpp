#pragma once
// Where a card's seven descriptor tables lie in its BAR, and their decoded contents as the developers'
// dump shows them. The offsets, lengths and protections are the FPGA design's: the card writes the
// outgoing state records itself, so that one table is mapped read-only.

#include "service/memory/descriptors.hpp"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace vq::BarMapping {

// Values 0 to 6; the developer routes accept these names.
enum class DeviceMemoryRegion : std::uint32_t {
    INCOMING_REGION = 0,
    OUTGOING_REGION = 1,
    DMA_WRITE_REGION = 2,
    DMA_READ_REGION = 3,
    OUTGOING_STATE_REGION = 4,
    INCOMING_PI_ADDRESS_REGION = 5,
    INCOMING_PI_DESCRIPTOR_MEMORY = 6,
};
BOOST_DESCRIBE_ENUM(DeviceMemoryRegion, INCOMING_REGION, OUTGOING_REGION, DMA_WRITE_REGION, DMA_READ_REGION,
                    OUTGOING_STATE_REGION, INCOMING_PI_ADDRESS_REGION, INCOMING_PI_DESCRIPTOR_MEMORY)

inline constexpr std::size_t region_count = 7;

struct RegionLayout {
    std::int64_t bar_offset;
    std::uint64_t length;
    int protection;
    std::size_t entries;
    std::size_t entry_size;
};

// Indexed by the region's value.
inline constexpr std::array<RegionLayout, region_count> region_layouts{{
    {0xE00000, 0x2000, PROT_READ | PROT_WRITE, 1024, IncomingDescriptor::image_size},
    {0xDC0000, 0x2000, PROT_READ | PROT_WRITE, 1024, OutgoingDescriptor::image_size},
    {0xD00000, 0x20000, PROT_READ | PROT_WRITE, 8192, DmaWriteDescriptor::image_size},
    {0xD40000, 0x20000, PROT_READ | PROT_WRITE, 8192, DmaReadDescriptor::image_size},
    {0xCC0000, 0x4000, PROT_READ, 1024, OutgoingStateDescriptor::image_size},
    {0xC40000, 0x2000, PROT_READ | PROT_WRITE, 1024, IncomingPIAddressDescriptor::image_size},
    {0xC80000, 0x1000, PROT_READ | PROT_WRITE, 1024, IncomingPIDescriptor::image_size},
}};

constexpr const RegionLayout& layout_of(DeviceMemoryRegion region) {
    return region_layouts[static_cast<std::size_t>(region)];
}

// Every table fills its window exactly.
static_assert([] {
    for (const RegionLayout& layout : region_layouts) {
        if (layout.entries * layout.entry_size != layout.length) return false;
    }
    return true;
}());

// The seven tables as read back from the card, each entry at its own index. About 300 KB: keep it off
// small stacks.
struct BarDump {
    std::array<IncomingDescriptor, 1024> incoming_dump{};
    std::array<OutgoingDescriptor, 1024> outgoing_dump{};
    std::array<DmaWriteDescriptor, 8192> dma_write_dump{};
    std::array<DmaReadDescriptor, 8192> dma_read_dump{};
    std::array<OutgoingStateDescriptor, 1024> outgoing_state_dump{};
    std::array<IncomingPIAddressDescriptor, 1024> incoming_pi_address_dump{};
    std::array<IncomingPIDescriptor, 1024> incoming_pi_dump{};
};
BOOST_DESCRIBE_STRUCT(BarDump, (),
                      (incoming_dump, outgoing_dump, dma_write_dump, dma_read_dump, outgoing_state_dump,
                       incoming_pi_address_dump, incoming_pi_dump))

}  // namespace vq::BarMapping
