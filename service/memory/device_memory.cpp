#include "service/memory/device_memory.hpp"

#include "service/hal/register_map.hpp"
#include "service/hal/clock.hpp"
#include "service/hal/dma_page.hpp"
#include "service/memory/dma_rules.hpp"
#include "service/memory/register_flow.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vq {
namespace {

using BarMapping::DeviceMemoryRegion;

constexpr std::uint64_t last_port = DeviceMemoryManager::port_count - 1;
constexpr std::uint64_t beat_bytes = 64;
// Packets of at most this many bytes travel inline in an outgoing descriptor.
constexpr std::uint64_t largest_inline_packet = 8;
// The state machines take this long to settle after a command for every port.
constexpr auto all_ports_settle_time = std::chrono::milliseconds(100);

constexpr const char* index_out_of_range = "Index out of range for descriptor memory";

std::array<hal::MMapAllocation, BarMapping::region_count> map_windows(hal::Accessor& accessor) {
    const auto map = [&accessor](DeviceMemoryRegion region) {
        const BarMapping::RegionLayout& layout = BarMapping::layout_of(region);
        return accessor.map_region(layout.length, layout.protection, layout.bar_offset);
    };
    // Elements are built left to right; when one mapping fails, those already made are unmapped.
    return {map(DeviceMemoryRegion::INCOMING_REGION),
            map(DeviceMemoryRegion::OUTGOING_REGION),
            map(DeviceMemoryRegion::DMA_WRITE_REGION),
            map(DeviceMemoryRegion::DMA_READ_REGION),
            map(DeviceMemoryRegion::OUTGOING_STATE_REGION),
            map(DeviceMemoryRegion::INCOMING_PI_ADDRESS_REGION),
            map(DeviceMemoryRegion::INCOMING_PI_DESCRIPTOR_MEMORY)};
}

[[noreturn]] void throw_invalid_allocation_size(std::uint64_t size) {
    throw std::invalid_argument(fmt::format("Invalid allocation_size: {}", size));
}

// log2(allocation size / 64): 0 for 64 bytes up to 6 for 4096.
std::uint8_t packet_stride(std::uint64_t allocation_size) {
    if (!is_valid_allocation_size(allocation_size)) throw_invalid_allocation_size(allocation_size);
    return static_cast<std::uint8_t>(std::countr_zero(allocation_size) - std::countr_zero(smallest_allocation_size));
}

void check_port(std::uint64_t port) {
    if (port > last_port) throw std::out_of_range(index_out_of_range);
}

// The packet count of each chunk, minus one, as its DMA descriptor holds it: the allocations of the
// ring that fall into the chunk, counting the buffer's bytes in chunk order. A chunk that holds no
// whole allocation of the ring (too short, or wholly past the buffer's end) would need a count of -1,
// which the 32-bit field turns into 2^32 - 1 packets and the card into DMA far past the chunk; a count
// above 2^32 would be cut short; a buffer without chunks has no slot range at all. All of them are
// refused before anything is written.
std::vector<std::uint32_t> packet_numbers(const std::vector<PhysicalEntry>& buffer, const StreamShape& shape) {
    if (buffer.empty()) throw std::invalid_argument("A stream buffer needs at least one chunk");
    std::vector<std::uint32_t> numbers;
    numbers.reserve(buffer.size());
    std::uint64_t uncovered = shape.buffer_size;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const std::uint64_t covered = std::min(buffer[i].length, uncovered);
        const std::uint64_t packets = covered / shape.allocation_size;
        if (packets == 0) {
            throw std::invalid_argument(fmt::format("Chunk {} holds less than one allocation of the ring", i));
        }
        if (packets - 1 > std::numeric_limits<std::uint32_t>::max()) {
            throw std::invalid_argument(fmt::format("Chunk {} holds more packets than a descriptor can count", i));
        }
        numbers.push_back(static_cast<std::uint32_t>(packets - 1));
        uncovered -= covered;
    }
    return numbers;
}

// The DMA slots of a stream must lie inside their table; the free lists make sure of it, so this only
// guards the descriptors against a plan that came from elsewhere.
void check_slots(const SlotRange& slots, std::uint64_t chunks, std::uint64_t table_size) {
    if (slots.start() >= table_size || chunks > table_size - slots.start()) {
        throw std::out_of_range(index_out_of_range);
    }
}

std::uint16_t packet_size_field(std::uint64_t packet_size) { return static_cast<std::uint16_t>(packet_size / 4 - 1); }

std::uint64_t beats(std::uint64_t packet_size) { return (packet_size + beat_bytes - 1) / beat_bytes; }

std::string_view direction_text(StreamDirection direction) {
    return direction == StreamDirection::INCOMING ? "incoming" : "outgoing";
}

}  // namespace

DeviceMemoryManager::DeviceMemoryManager(hal::Accessor& accessor, std::uint64_t drain_attempts)
    : accessor(accessor),
      registers(accessor.get_registers()),
      windows(map_windows(accessor)),
      default_write_slot(write_slots.allocate(1)),
      default_read_slot(read_slots.allocate(1)),
      drain_attempts(drain_attempts) {}

DeviceMemoryManager::~DeviceMemoryManager() = default;

template <class Descriptor>
void DeviceMemoryManager::write_entry(DeviceMemoryRegion region, std::uint64_t index, const Descriptor& descriptor) {
    std::array<std::byte, Descriptor::image_size> image{};
    descriptor.serialize(image.data());
    hal::MMapAllocation& window = windows[static_cast<std::size_t>(region)];
    const std::uint64_t offset = index * Descriptor::image_size;
    if (overwritten != nullptr) {
        static_assert(Descriptor::image_size <= OverwrittenEntry::largest_image);
        OverwrittenEntry& entry = overwritten->emplace_back();
        entry.region = region;
        entry.offset = offset;
        entry.size = Descriptor::image_size;
        window.read(offset, std::span(entry.image).first(entry.size));
    }
    window.write(offset, image);
}

void DeviceMemoryManager::restore_entries(const std::vector<OverwrittenEntry>& entries) {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        windows[static_cast<std::size_t>(entry->region)].write(entry->offset,
                                                               std::span(entry->image).first(entry->size));
    }
}

template <class Descriptor>
Descriptor DeviceMemoryManager::read_entry(DeviceMemoryRegion region, std::uint64_t index) const {
    std::array<std::byte, Descriptor::image_size> image{};
    windows[static_cast<std::size_t>(region)].read(index * Descriptor::image_size, image);
    return Descriptor::deserialize(image.data());
}

template <class Descriptor, std::size_t N>
void DeviceMemoryManager::read_table(DeviceMemoryRegion region, std::array<Descriptor, N>& table) const {
    for (std::size_t i = 0; i < N; ++i) table[i] = read_entry<Descriptor>(region, i);
}

void DeviceMemoryManager::initialize_descriptor_tables(std::uint64_t default_write, std::uint64_t default_read,
                                                       std::uint64_t default_pi) {
    write_default_dma_descriptors(default_write, default_read);
    write_default_stream_descriptors(default_pi);
    initialize_stream_fsm();
}

void DeviceMemoryManager::write_default_dma_descriptors(std::uint64_t default_write, std::uint64_t default_read) {
    write_entry(DeviceMemoryRegion::DMA_WRITE_REGION, default_write_slot.start(),
                DmaWriteDescriptor{default_write >> dma_page_shift, 0});
    write_entry(DeviceMemoryRegion::DMA_READ_REGION, default_read_slot.start(),
                DmaReadDescriptor{default_read >> dma_page_shift, 0});
}

void DeviceMemoryManager::write_default_stream_descriptors(std::uint64_t default_pi) {
    default_pi_address = default_pi;
    // An all-zero port descriptor names slot 0 as its first and last slot: the default pages.
    for (std::uint64_t port = 0; port < port_count; ++port) {
        write_entry(DeviceMemoryRegion::INCOMING_PI_ADDRESS_REGION, port,
                    IncomingPIAddressDescriptor{default_pi >> dma_page_shift});
        write_entry(DeviceMemoryRegion::INCOMING_REGION, port, IncomingDescriptor{});
        write_entry(DeviceMemoryRegion::OUTGOING_REGION, port, OutgoingDescriptor{});
    }
}

void DeviceMemoryManager::initialize_stream_fsm() {
    // Packets come from the transceivers, not from the registers.
    registers.write(registers::regs_driven_flow::Dov2gpuGtSourceFromRegisters::offset, {0});
    set_fsm_state(StreamDirection::INCOMING, 0, static_cast<std::uint16_t>(last_port));
    set_fsm_state(StreamDirection::OUTGOING, 0, static_cast<std::uint16_t>(last_port));
    hal::sleep_for(all_ports_settle_time);
}

void DeviceMemoryManager::set_fsm_state(StreamDirection direction, std::uint16_t first_port, std::uint16_t last) {
    switch (direction) {
        case StreamDirection::INCOMING:
            registers.write(registers::dov2gpu::Dov2gpuFsmStartStream::offset, {first_port});
            registers.write(registers::dov2gpu::Dov2gpuFsmEndStream::offset, {last});
            registers.write(registers::dov2gpu::stream_state_trigger, {1});
            break;
        case StreamDirection::OUTGOING:
            registers.write(registers::gpu2dov::StartStreamFsm::offset, {first_port});
            registers.write(registers::gpu2dov::EndStreamFsm::offset, {last});
            registers.write(registers::gpu2dov::stream_state_trigger, {1});
            break;
    }
}

SlotPlan DeviceMemoryManager::allocate_slot_plan(const StreamShape& shape, std::uint64_t count) {
    switch (shape.direction) {
        case StreamDirection::INCOMING:
            return IncomingSlots{write_slots.allocate(count)};
        case StreamDirection::OUTGOING: {
            // The read slots go back by themselves when the packet-address slots run out.
            SlotRange read = read_slots.allocate(count);
            SlotRange packet_addresses = packet_address_slots.allocate(beats(shape.packet_size) - 1);
            return OutgoingSlots{std::move(read), std::move(packet_addresses)};
        }
    }
    throw std::invalid_argument("Unknown stream direction");
}

void DeviceMemoryManager::configure_descriptors(const SlotPlan& plan, const std::vector<PhysicalEntry>& buffer,
                                                std::uint64_t pi, std::uint16_t port, const StreamShape& shape) {
    if (const auto* incoming = std::get_if<IncomingSlots>(&plan)) {
        configure_incoming(*incoming, buffer, pi, port, shape);
    } else {
        configure_outgoing(std::get<OutgoingSlots>(plan), buffer, port, shape);
    }
}

template <class Descriptor>
void DeviceMemoryManager::write_dma_descriptors(DeviceMemoryRegion region, const SlotRange& slots,
                                                const std::vector<PhysicalEntry>& buffer,
                                                const std::vector<std::uint32_t>& numbers) {
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        write_entry(region, slots.start() + i, Descriptor{buffer[i].physical_address >> dma_page_shift, numbers[i]});
    }
}

void DeviceMemoryManager::configure_incoming(const IncomingSlots& slots, const std::vector<PhysicalEntry>& buffer,
                                             std::uint64_t pi, std::uint16_t port, const StreamShape& shape) {
    if (buffer.size() != slots.write_slots.count()) {
        throw DescriptorSlotMismatchError("write slot count does not match the physical buffer");
    }
    // Everything that can refuse the stream is checked before the first word reaches the card.
    packet_stride(shape.allocation_size);
    const std::vector<std::uint32_t> numbers = packet_numbers(buffer, shape);
    check_slots(slots.write_slots, buffer.size(), write_slot_count);
    check_port(port);

    write_dma_descriptors<DmaWriteDescriptor>(DeviceMemoryRegion::DMA_WRITE_REGION, slots.write_slots, buffer, numbers);
    // The card writes the producer index at the start of that page.
    write_entry(DeviceMemoryRegion::INCOMING_PI_ADDRESS_REGION, port,
                IncomingPIAddressDescriptor{pi >> dma_page_shift});
    write_entry(DeviceMemoryRegion::INCOMING_PI_DESCRIPTOR_MEMORY, port, IncomingPIDescriptor{0});
    const auto first = static_cast<std::uint16_t>(slots.write_slots.start());
    write_entry(DeviceMemoryRegion::INCOMING_REGION, port,
                IncomingDescriptor{packet_size_field(shape.packet_size), first,
                                   static_cast<std::uint16_t>(first + buffer.size() - 1)});
    set_fsm_state(StreamDirection::INCOMING, port, port);
}

void DeviceMemoryManager::configure_outgoing(const OutgoingSlots& slots, const std::vector<PhysicalEntry>& buffer,
                                             std::uint16_t port, const StreamShape& shape) {
    if (buffer.size() != slots.read_slots.count()) {
        throw DescriptorSlotMismatchError("read slot count does not match the physical buffer");
    }
    const std::uint8_t stride = packet_stride(shape.allocation_size);
    const std::vector<std::uint32_t> numbers = packet_numbers(buffer, shape);
    check_slots(slots.read_slots, buffer.size(), read_slot_count);
    check_port(port);

    write_dma_descriptors<DmaReadDescriptor>(DeviceMemoryRegion::DMA_READ_REGION, slots.read_slots, buffer, numbers);
    const auto first = static_cast<std::uint16_t>(slots.read_slots.start());
    const OutgoingDescriptor descriptor{
        .inline_enable = shape.packet_size <= largest_inline_packet,
        .packet_address_start = static_cast<std::uint16_t>(
            slots.packet_address_slots.count() == 0 ? 0 : slots.packet_address_slots.start()),
        .packet_size = packet_size_field(shape.packet_size),
        .packet_beats = static_cast<std::uint8_t>(beats(shape.packet_size) - 1),
        .packet_stride = stride,
        .read_address_start = first,
        .read_address_end = static_cast<std::uint16_t>(first + buffer.size() - 1),
    };
    write_entry(DeviceMemoryRegion::OUTGOING_REGION, port, descriptor);
    set_fsm_state(StreamDirection::OUTGOING, port, port);
}

Wire DeviceMemoryManager::wire(const std::vector<PhysicalEntry>& buffer, std::uint64_t pi, std::uint16_t port,
                               const StreamShape& shape) {
    if (!is_valid_allocation_size(shape.allocation_size)) {
        SPDLOG_ERROR("Cannot wire stream to port {}: Invalid allocation_size: {}", port, shape.allocation_size);
        throw_invalid_allocation_size(shape.allocation_size);
    }
    if (!is_valid_packet_size(shape.packet_size, shape.allocation_size)) {
        SPDLOG_ERROR("Cannot wire stream to port {}: Invalid packet_size: {}", port, shape.packet_size);
        throw std::invalid_argument(fmt::format("Invalid packet_size: {}", shape.packet_size));
    }
    if (is_port_taken(port, shape.direction)) {
        SPDLOG_ERROR("Cannot wire stream to port {}: Port is already in use", port);
        throw PortTakenError(fmt::format("Port {} is already in use", port));
    }
    // A port the tables do not have is refused before any slot is taken or any descriptor written.
    check_port(port);

    // Until the reservation below, the plan owns the slots: a failure gives them back. The card's
    // tables must not go on naming them: a register write that fails after descriptors were written
    // (the state-machine command comes last) puts back what those entries held.
    SlotPlan plan = allocate_slot_plan(shape, buffer.size());
    std::vector<OverwrittenEntry> written;
    overwritten = &written;
    try {
        configure_descriptors(plan, buffer, pi, port, shape);
    } catch (...) {
        overwritten = nullptr;
        restore_entries(written);
        throw;
    }
    overwritten = nullptr;
    reservations.insert(PortReservation{port, shape.direction});
    SPDLOG_DEBUG("Wired {} stream to port {}", direction_text(shape.direction), port);
    return Wire{port, std::move(plan)};
}

void DeviceMemoryManager::unwire(Wire wire, StreamDirection direction) {
    SPDLOG_DEBUG("Unwiring port {}", wire.port);
    // The pair is freed whatever clearing did: a reservation without an owner would refuse the port
    // until the service restarts.
    try {
        clear_descriptors(wire.port, direction);
    } catch (...) {
        reservations.erase(PortReservation{wire.port, direction});
        throw;
    }
    reservations.erase(PortReservation{wire.port, direction});
}

void DeviceMemoryManager::clear_descriptors(std::uint16_t port, StreamDirection direction) {
    switch (direction) {
        case StreamDirection::OUTGOING:
            drain_outgoing(port);
            check_port(port);
            write_entry(DeviceMemoryRegion::OUTGOING_REGION, port, OutgoingDescriptor{});
            set_fsm_state(StreamDirection::OUTGOING, port, port);
            break;
        case StreamDirection::INCOMING:
            check_port(port);
            write_entry(DeviceMemoryRegion::INCOMING_REGION, port, IncomingDescriptor{});
            write_entry(DeviceMemoryRegion::INCOMING_PI_ADDRESS_REGION, port,
                        IncomingPIAddressDescriptor{default_pi_address >> dma_page_shift});
            set_fsm_state(StreamDirection::INCOMING, port, port);
            break;
    }
}

void DeviceMemoryManager::drain_outgoing(std::uint16_t port) {
    check_port(port);
    auto state = read_entry<OutgoingStateDescriptor>(DeviceMemoryRegion::OUTGOING_STATE_REGION, port);
    bool drained = false;
    bool flow_enabled = false;
    try {
        // A busy poll: each attempt has the card take one packet through the register-generated flow.
        for (std::uint64_t attempt = 0; attempt < drain_attempts; ++attempt) {
            if (state.stream_fsm == 0 || state.producer_index == state.consumer_index) {
                drained = true;
                break;
            }
            flow_enabled = true;
            enable_register_generated_flow(registers, port, RegFlowOp::RECEIVE);
            write_entry(DeviceMemoryRegion::OUTGOING_REGION, port, OutgoingDescriptor{});
            set_fsm_state(StreamDirection::OUTGOING, port, port);
            state = read_entry<OutgoingStateDescriptor>(DeviceMemoryRegion::OUTGOING_STATE_REGION, port);
        }
    } catch (...) {
        // Left enabled, the card would go on taking packets from the registers instead of the
        // transceivers. One try; the first failure is the one worth reporting.
        if (flow_enabled) {
            try {
                disable_register_generated_flow(registers);
            } catch (...) {
            }
        }
        throw;
    }
    if (!drained) SPDLOG_ERROR("Failed to drain outgoing stream on port {}", port);
    disable_register_generated_flow(registers);
}

bool DeviceMemoryManager::is_port_taken(std::uint16_t port, StreamDirection direction) const {
    return reservations.contains(PortReservation{port, direction});
}

std::vector<std::uint16_t> DeviceMemoryManager::available_ports(std::uint64_t count, StreamDirection direction) const {
    std::vector<std::uint16_t> ports;
    for (std::uint64_t port = 1; port <= last_port && ports.size() < count; ++port) {
        if (!is_port_taken(static_cast<std::uint16_t>(port), direction)) {
            ports.push_back(static_cast<std::uint16_t>(port));
        }
    }
    return ports;
}

BarMapping::BarDump DeviceMemoryManager::dump_bar() const {
    BarMapping::BarDump dump;
    read_table(DeviceMemoryRegion::INCOMING_REGION, dump.incoming_dump);
    read_table(DeviceMemoryRegion::OUTGOING_REGION, dump.outgoing_dump);
    read_table(DeviceMemoryRegion::DMA_WRITE_REGION, dump.dma_write_dump);
    read_table(DeviceMemoryRegion::DMA_READ_REGION, dump.dma_read_dump);
    read_table(DeviceMemoryRegion::OUTGOING_STATE_REGION, dump.outgoing_state_dump);
    read_table(DeviceMemoryRegion::INCOMING_PI_ADDRESS_REGION, dump.incoming_pi_address_dump);
    read_table(DeviceMemoryRegion::INCOMING_PI_DESCRIPTOR_MEMORY, dump.incoming_pi_dump);
    return dump;
}

}  // namespace vq
