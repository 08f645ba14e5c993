#pragma once
// One card's stream descriptor memory: the seven descriptor windows of its BAR, the three slot free
// lists and the reserved (port, direction) pairs. Wiring a stream writes its descriptors and starts
// the port's stream state machine; unwiring drains an outgoing stream, points the port back at the
// default pages and frees the port.
//
// No lock of its own: every caller that changes the tables holds the card's lock.

#include "service/base/error.hpp"
#include "service/hal/accessors/hal_accessor.hpp"
#include "service/hal/physical_entry.hpp"
#include "service/memory/bar_mapping.hpp"
#include "service/memory/free_list.hpp"
#include "service/memory/stream_direction_description.hpp"
#include "service/memory/stream_shape.hpp"
#include "service/memory/wire.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace vq {

// A wired (port, direction) pair.
struct PortReservation {
    std::uint16_t port = 0;
    StreamDirection direction{};

    friend bool operator==(const PortReservation&, const PortReservation&) = default;
};

}  // namespace vq

template <>
struct std::hash<vq::PortReservation> {
    std::size_t operator()(const vq::PortReservation& reservation) const noexcept {
        return std::size_t{reservation.port} * 2 + static_cast<std::size_t>(reservation.direction);
    }
};

namespace vq {

class DeviceMemoryManager {
public:
    static constexpr std::uint64_t write_slot_count = 8192;
    static constexpr std::uint64_t read_slot_count = 8192;
    static constexpr std::uint64_t packet_address_slot_count = 4096;
    // Ports 0 to 1023 per direction; port 0 carries the management stream.
    static constexpr std::uint64_t port_count = 1024;
    // How often an outgoing stream that still holds packets is asked to give them up before it is
    // cleared anyway.
    static constexpr std::uint64_t default_drain_attempts = 1'000'000;

    // Maps the seven windows and holds slot 0 of both DMA tables for the default pages. Writes nothing
    // to the card. `drain_attempts` bounds the outgoing drain; only tests of the drain lower it.
    explicit DeviceMemoryManager(hal::Accessor& accessor, std::uint64_t drain_attempts = default_drain_attempts);
    DeviceMemoryManager(const DeviceMemoryManager&) = delete;
    DeviceMemoryManager& operator=(const DeviceMemoryManager&) = delete;
    // Writes nothing to the card: every wire must have been dropped before.
    virtual ~DeviceMemoryManager();

    // Points every port and DMA slot 0 at the default pages (physical addresses), then restarts every
    // port's state machine.
    void initialize_descriptor_tables(std::uint64_t default_write, std::uint64_t default_read,
                                      std::uint64_t default_pi);
    void write_default_dma_descriptors(std::uint64_t default_write, std::uint64_t default_read);
    void write_default_stream_descriptors(std::uint64_t default_pi);
    void initialize_stream_fsm();

    // INCOMING: `count` write slots. OUTGOING: `count` read slots and one packet-address slot per
    // 64-byte beat of a packet after the first.
    virtual SlotPlan allocate_slot_plan(const StreamShape& shape, std::uint64_t count);
    // Writes the stream's descriptors and starts the port's state machine.
    virtual void configure_descriptors(const SlotPlan& plan, const std::vector<PhysicalEntry>& buffer, std::uint64_t pi,
                                       std::uint16_t port, const StreamShape& shape);
    // One DMA slot per chunk of `buffer`. An allocation size that is not a power of two in 64..4096,
    // or a packet size that is not a multiple of 4 in 4..allocation size, is refused with
    // std::invalid_argument before anything is taken or written. After any failure no port is
    // reserved, no slot stays allocated and the card's tables hold what they held before.
    virtual Wire wire(const std::vector<PhysicalEntry>& buffer, std::uint64_t pi, std::uint16_t port,
                      const StreamShape& shape);
    // Clears the port's descriptors (draining an outgoing stream first) and frees the port, even when
    // clearing fails. The slots go back with `wire`.
    virtual void unwire(Wire wire, StreamDirection direction);
    virtual bool is_port_taken(std::uint16_t port, StreamDirection direction) const;
    // Up to `count` free ports of that direction, ascending from 1; never port 0.
    virtual std::vector<std::uint16_t> available_ports(std::uint64_t count, StreamDirection direction) const;
    // Every entry of the seven tables, read from the card without any lock.
    virtual BarMapping::BarDump dump_bar() const;

    // The free runs of each table, for diagnostics.
    const FreeList& free_write_slots() const noexcept { return write_slots; }
    const FreeList& free_read_slots() const noexcept { return read_slots; }
    const FreeList& free_packet_address_slots() const noexcept { return packet_address_slots; }

private:
    // An entry's contents before a wire in progress wrote it.
    struct OverwrittenEntry {
        static constexpr std::size_t largest_image = 16;
        BarMapping::DeviceMemoryRegion region{};
        std::uint64_t offset = 0;
        std::size_t size = 0;
        std::array<std::byte, largest_image> image{};
    };

    void configure_incoming(const IncomingSlots& slots, const std::vector<PhysicalEntry>& buffer, std::uint64_t pi,
                            std::uint16_t port, const StreamShape& shape);
    void configure_outgoing(const OutgoingSlots& slots, const std::vector<PhysicalEntry>& buffer, std::uint16_t port,
                            const StreamShape& shape);
    void clear_descriptors(std::uint16_t port, StreamDirection direction);
    void drain_outgoing(std::uint16_t port);
    void set_fsm_state(StreamDirection direction, std::uint16_t first_port, std::uint16_t last_port);
    void restore_entries(const std::vector<OverwrittenEntry>& entries);

    template <class Descriptor>
    void write_entry(BarMapping::DeviceMemoryRegion region, std::uint64_t index, const Descriptor& descriptor);
    template <class Descriptor>
    Descriptor read_entry(BarMapping::DeviceMemoryRegion region, std::uint64_t index) const;
    template <class Descriptor, std::size_t N>
    void read_table(BarMapping::DeviceMemoryRegion region, std::array<Descriptor, N>& table) const;
    template <class Descriptor>
    void write_dma_descriptors(BarMapping::DeviceMemoryRegion region, const SlotRange& slots,
                               const std::vector<PhysicalEntry>& buffer, const std::vector<std::uint32_t>& numbers);

    hal::Accessor& accessor;
    registers::Accessor& registers;
    FreeList write_slots{write_slot_count};
    FreeList read_slots{read_slot_count};
    FreeList packet_address_slots{packet_address_slot_count};
    // Indexed by BarMapping::DeviceMemoryRegion.
    std::array<hal::MMapAllocation, BarMapping::region_count> windows;
    std::unordered_set<PortReservation> reservations;
    std::uint64_t default_pi_address = 0;
    SlotRange default_write_slot;
    SlotRange default_read_slot;
    std::uint64_t drain_attempts;
    // While a wire configures its descriptors: every entry it writes, as it was.
    std::vector<OverwrittenEntry>* overwritten = nullptr;
};

// Wiring a (port, direction) pair that is already wired.
class PortTakenError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override { return ErrorType::StreamError; }
    std::string get_error_title() const override { return "Stream port already taken"; }
    int get_status() const override { return 409; }
};

// A buffer whose number of chunks differs from the DMA slots planned for it.
class DescriptorSlotMismatchError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override { return ErrorType::MemoryError; }
    std::string get_error_title() const override { return "Descriptor slot count mismatch"; }
};

}  // namespace vq
