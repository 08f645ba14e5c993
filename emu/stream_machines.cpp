/*
 * Turns writes to the trigger registers into checked snapshots of the ports' descriptors. A
 * trigger reads the port range from the register block; each port in it is then decoded from the
 * descriptor tables, checked against pinned memory and against the other ports' latest snapshots,
 * and stored as what that port now runs. Broken rules are recorded as text and never stop a
 * command, except that a range with no usable port takes up nothing. One mutex guards the
 * snapshots, the violations and the reporter.
 */
#include "emu/stream_machines.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vq::emu {
namespace {

constexpr std::uint64_t page_shift = 12;
constexpr std::uint64_t beat_bytes = 64;
constexpr std::uint64_t smallest_allocation = 64;
// The card writes one producer-index word at the start of the page.
constexpr std::uint64_t producer_index_bytes = 4;

// Rounds up to whole beats: 100 bytes become 128, while 64 stay 64 and 0 stays 0.
std::uint64_t round_up_to_beats(std::uint64_t bytes) { return (bytes + beat_bytes - 1) / beat_bytes * beat_bytes; }

// An idle port names slot 0 alone: the default page that every idle port shares.
template <class Port>
bool is_idle(const Port& port) {
    return port.first_slot == 0 && port.last_slot == 0;
}

// Both ranges include their last slot, so 4 to 7 and 7 to 9 overlap. Both must run forwards, which
// check_overlap makes sure of before it asks.
template <class Port>
bool overlaps(const Port& a, const Port& b) {
    return a.first_slot <= b.last_slot && b.first_slot <= a.last_slot;
}

// Why the card must not reach [physical, physical + length), or null when it may. Memory pinned by
// this process must also still be mapped here.
const char* unreachable(const PinResponder& pins, std::uint64_t physical, std::uint64_t length) {
    if (!pins.is_pinned(physical, length)) return "is not pinned memory";
    const std::optional<std::byte*> virtual_address = pins.to_virtual(physical, length);
    // No virtual address means that this process did not pin the memory, so the pin alone has to
    // do; whether another process still maps it is not checked.
    if (virtual_address && !PinResponder::is_mapped(*virtual_address, length)) {
        return "is pinned memory that its process unmapped";
    }
    return nullptr;
}

}  // namespace

// The register block and the pin responder are kept by reference and must outlive this object.
StreamMachines::StreamMachines(const CardFile& file, const RegisterBlock& registers, const PinResponder& pins)
    : tables(file), registers(registers), pins(pins) {}

std::optional<std::uint32_t> StreamMachines::on_read(std::uint64_t) { return std::nullopt; }

void StreamMachines::on_write(std::uint64_t offset, std::uint32_t value) {
    // Only the value 1 starts a command. The port registers are read at that moment, so a host has
    // to write them before the trigger.
    if (value != 1) return;
    if (offset == incoming_trigger) {
        apply_incoming(registers.peek(incoming_first_port), registers.peek(incoming_last_port));
    } else if (offset == outgoing_trigger) {
        const std::uint32_t first = registers.peek(outgoing_first_port);
        const std::uint32_t last = registers.peek(outgoing_last_port);
        // Outside the lock: the notice reads the ports as they still run.
        if (outgoing_notice) outgoing_notice(first, last);
        apply_outgoing(first, last);
    }
}

// The caller holds the mutex, which is also why the reporter must not call back in. It gets the
// text before the move below empties it.
void StreamMachines::violation(std::string text) {
    if (reporter) reporter(text);
    found.push_back(std::move(text));
}

void StreamMachines::apply_incoming(std::uint32_t first, std::uint32_t last) {
    std::lock_guard lock(mutex);
    // A range that only runs past the last port is recorded and cut to the ports that exist, so
    // the valid ones are still taken up. One that runs backwards or starts past the end is dropped
    // whole. The cut also keeps the loop inside the port array.
    if (first > last || last >= card_ports) {
        violation(fmt::format("incoming command for ports {} to {}", first, last));
        if (first > last || first >= card_ports) return;
        last = card_ports - 1;
    }
    // Ports are replaced one at a time, so a later port of the same command still counts with its
    // old slots. If port 0 runs slots 4 to 7 and port 1 slots 8 to 11, one command that swaps them
    // records a violation for port 0, but none for port 1, as port 0 has moved by then.
    for (std::uint32_t port = first; port <= last; ++port) {
        IncomingPort taken = take_up_incoming(port);
        check_overlap("incoming", port, taken, incoming_ports);
        incoming_ports[port] = std::move(taken);
    }
}

void StreamMachines::apply_outgoing(std::uint32_t first, std::uint32_t last) {
    std::lock_guard lock(mutex);
    if (first > last || last >= card_ports) {
        violation(fmt::format("outgoing command for ports {} to {}", first, last));
        if (first > last || first >= card_ports) return;
        last = card_ports - 1;
    }
    for (std::uint32_t port = first; port <= last; ++port) {
        OutgoingPort taken = take_up_outgoing(port);
        check_overlap("outgoing", port, taken, outgoing_ports);
        check_packet_address_overlap(port, taken);
        outgoing_ports[port] = std::move(taken);
    }
}

StreamMachines::IncomingPort StreamMachines::take_up_incoming(std::uint32_t port) {
    const IncomingPortImage image = tables.incoming_port(port);
    // Sizes and counts are stored less one: a field of 24 means 25 words, or 100 bytes.
    IncomingPort taken{(image.packet_words_minus_one + 1) * 4,
                       image.first_slot,
                       image.last_slot,
                       {},
                       tables.pi_page(port) << page_shift};
    if (image.reserved != 0) {
        violation(fmt::format("incoming port {}: reserved bits {:#x} set", port, image.reserved));
    }
    // A backwards range leaves the port without chunks, but its producer-index page is still
    // checked below.
    if (image.first_slot > image.last_slot) {
        violation(
            fmt::format("incoming port {}: first slot {} after last slot {}", port, image.first_slot, image.last_slot));
    } else {
        // The descriptor does not say how far apart the card puts packets; they are at least one beat
        // apart, which gives the least the card writes into each chunk.
        const std::uint64_t packet_extent = round_up_to_beats(taken.packet_bytes);
        // Idle ports pass through here too, so the page behind slot 0 must be pinned as well. With
        // 100-byte packets, 32 packets need at least 32 * 128 = 4096 bytes.
        for (std::uint32_t slot = image.first_slot; slot <= image.last_slot; ++slot) {
            const DmaSlotImage dma = tables.dma_write_slot(slot);
            const Chunk chunk{dma.page << page_shift, dma.packets_minus_one + 1};
            if (dma.reserved != 0) {
                violation(fmt::format("incoming port {}: DMA write slot {} has reserved bits set", port, slot));
            }
            if (const char* problem = unreachable(pins, chunk.physical_address, chunk.packets * packet_extent)) {
                violation(fmt::format("incoming port {}: DMA write slot {} [{:#x}, +{:#x}) {}", port, slot,
                                      chunk.physical_address, chunk.packets * packet_extent, problem));
            }
            // The chunk is kept even after a violation, so the snapshot shows what the descriptor
            // says.
            taken.chunks.push_back(chunk);
        }
    }
    if (const char* problem = unreachable(pins, taken.pi_address, producer_index_bytes)) {
        violation(fmt::format("incoming port {}: producer index at {:#x} {}", port, taken.pi_address, problem));
    }
    return taken;
}

StreamMachines::OutgoingPort StreamMachines::take_up_outgoing(std::uint32_t port) {
    const OutgoingPortImage image = tables.outgoing_port(port);
    // The values follow the member order of OutgoingPort. The first beat needs no packet-address
    // slot, so the beats less one are the slot count: a one-beat packet uses none. A stride_log2
    // of 2 gives allocations of 64 << 2 = 256 bytes.
    OutgoingPort taken{image.inline_packets,
                       (image.packet_words_minus_one + 1) * 4,
                       image.beats_minus_one,
                       image.first_packet_address,
                       static_cast<std::uint32_t>(smallest_allocation << image.stride_log2),
                       image.first_slot,
                       image.last_slot,
                       {}};
    if (image.reserved != 0) {
        violation(fmt::format("outgoing port {}: reserved bits {:#x} set", port, image.reserved));
    }
    // Without slots the first address means nothing and is not checked. A range may end exactly at
    // the table's end.
    if (taken.packet_address_slots != 0 &&
        taken.first_packet_address + taken.packet_address_slots > packet_address_slots) {
        violation(fmt::format("outgoing port {}: packet-address slots {} to {} run off the table", port,
                              taken.first_packet_address, taken.first_packet_address + taken.packet_address_slots - 1));
    }
    if (taken.packet_bytes > taken.allocation) {
        violation(fmt::format("outgoing port {}: packets of {} bytes in allocations of {}", port, taken.packet_bytes,
                              taken.allocation));
    }
    if (image.first_slot > image.last_slot) {
        violation(
            fmt::format("outgoing port {}: first slot {} after last slot {}", port, image.first_slot, image.last_slot));
        return taken;
    }
    for (std::uint32_t slot = image.first_slot; slot <= image.last_slot; ++slot) {
        const DmaSlotImage dma = tables.dma_read_slot(slot);
        const Chunk chunk{dma.page << page_shift, dma.packets_minus_one + 1};
        if (dma.reserved != 0) {
            violation(fmt::format("outgoing port {}: DMA read slot {} has reserved bits set", port, slot));
        }
        // Here the descriptor gives the spacing, so the chunk must be reachable for its full
        // allocations, not just for the packet bytes.
        if (const char* problem = unreachable(pins, chunk.physical_address, chunk.packets * taken.allocation)) {
            violation(fmt::format("outgoing port {}: DMA read slot {} [{:#x}, +{:#x}) {}", port, slot,
                                  chunk.physical_address, chunk.packets * taken.allocation, problem));
        }
        taken.chunks.push_back(chunk);
    }
    return taken;
}

template <class Port>
void StreamMachines::check_overlap(const char* direction, std::uint32_t port, const Port& taken,
                                   const std::array<std::optional<Port>, card_ports>& running) {
    // Idle ports all share slot 0 and backwards ranges cover nothing, so neither counts as an
    // overlap, on either side. The port's own old slots do not count either, since this command
    // replaces them.
    if (is_idle(taken) || taken.first_slot > taken.last_slot) return;
    for (std::uint32_t other = 0; other < card_ports; ++other) {
        const std::optional<Port>& runs = running[other];
        if (other == port || !runs || is_idle(*runs) || runs->first_slot > runs->last_slot) continue;
        if (overlaps(taken, *runs)) {
            violation(fmt::format("{} port {}: DMA slots {} to {} are still run by port {}", direction, port,
                                  taken.first_slot, taken.last_slot, other));
        }
    }
}

void StreamMachines::check_packet_address_overlap(std::uint32_t port, const OutgoingPort& taken) {
    if (taken.packet_address_slots == 0) return;
    const std::uint32_t first = taken.first_packet_address;
    const std::uint32_t end = first + taken.packet_address_slots;
    for (std::uint32_t other = 0; other < card_ports; ++other) {
        const std::optional<OutgoingPort>& runs = outgoing_ports[other];
        if (other == port || !runs || runs->packet_address_slots == 0) continue;
        // These ranges exclude their end, so neighbours do not clash: slots 0 to 2 against 3 to 5
        // fails on 3 < 3.
        if (first < runs->first_packet_address + runs->packet_address_slots && runs->first_packet_address < end) {
            violation(fmt::format("outgoing port {}: packet-address slots {} to {} are still used by port {}", port,
                                  first, end - 1, other));
        }
    }
}

// Returns a copy, so later commands do not change it. A port number out of range looks like a port
// that had no command yet.
std::optional<StreamMachines::IncomingPort> StreamMachines::incoming(std::uint32_t port) const {
    std::lock_guard lock(mutex);
    return port < card_ports ? incoming_ports[port] : std::nullopt;
}

std::optional<StreamMachines::OutgoingPort> StreamMachines::outgoing(std::uint32_t port) const {
    std::lock_guard lock(mutex);
    return port < card_ports ? outgoing_ports[port] : std::nullopt;
}

std::vector<std::string> StreamMachines::violations() const {
    std::lock_guard lock(mutex);
    return found;
}

// Forgets the texts only; the ports' snapshots stay and later commands are still checked against
// them.
void StreamMachines::clear_violations() {
    std::lock_guard lock(mutex);
    found.clear();
}

void StreamMachines::report_violations_to(std::function<void(const std::string&)> report) {
    std::lock_guard lock(mutex);
    reporter = std::move(report);
}

// Takes no lock, and on_write calls the notice without one, so setting it while commands arrive
// would be a data race.
void StreamMachines::before_outgoing_command(std::function<void(std::uint32_t, std::uint32_t)> notice) {
    outgoing_notice = std::move(notice);
}

}  // namespace vq::emu
