#include "emu/dov_controller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

namespace vq::emu {
namespace {

constexpr std::uint32_t management_packet_bytes = 4;

// The service's pages are written and read by DMA while its threads poll them: every access is one
// whole aligned word that the compiler must neither cache nor split.
std::atomic_ref<std::uint32_t> word(std::byte* at) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(at));
}

std::string unrung_answer(std::uint32_t value, std::uint64_t offset) {
    return fmt::format("answer {:#x} at offset {} of port 0's outgoing page without a doorbell ring", value, offset);
}

template <class Port>
bool is_idle(const Port& port) {
    return port.first_slot == 0 && port.last_slot == 0;
}

}  // namespace

DovController::DovController(const CardFile& file, const PinResponder& pins, const StreamMachines& machines)
    : doorbell(file.region(0, sizeof(std::uint32_t))), tables(file), pins(pins), machines(machines) {}

std::byte* DovController::reach(std::uint64_t physical, std::uint64_t length, const char* what) const {
    const auto address = pins.to_virtual(physical, length);
    if (!address) {
        throw std::runtime_error(fmt::format("DOV controller: {} is not in memory that this process pinned", what));
    }
    // The pin table remembers a range for ever. Had its owner unmapped it since, the card would write
    // into memory that went back to the system, or that by now belongs to something else.
    if (!PinResponder::is_mapped(*address, length)) {
        throw std::runtime_error(fmt::format("DOV controller: {} is pinned memory that this process unmapped", what));
    }
    return *address;
}

DovController::IncomingRing DovController::incoming_ring() const {
    const auto port = machines.incoming(management_port);
    if (!port || is_idle(*port)) throw std::runtime_error("DOV controller: port 0 runs no incoming ring");
    if (port->packet_bytes != management_packet_bytes || port->chunks.size() != 1 ||
        port->chunks.front().packets != ring_entries) {
        throw std::runtime_error(fmt::format(
            "DOV controller: port 0 runs {} chunks of {} packets of {} bytes, not one ring of {} packets of {} bytes",
            port->chunks.size(), port->chunks.empty() ? 0 : port->chunks.front().packets, port->packet_bytes,
            ring_entries, management_packet_bytes));
    }
    return {reach(port->chunks.front().physical_address, page_bytes, "port 0's incoming ring"),
            reach(port->pi_address, sizeof(std::uint32_t), "port 0's producer index")};
}

DovController::OutgoingRing DovController::outgoing_ring() const {
    const auto port = machines.outgoing(management_port);
    if (!port || is_idle(*port)) throw std::runtime_error("DOV controller: port 0 runs no outgoing ring");
    if (!port->inline_packets || port->packet_bytes != management_packet_bytes || port->chunks.size() != 1) {
        throw std::runtime_error("DOV controller: port 0's outgoing ring is not a ring of inline 4-byte packets");
    }
    const std::uint64_t physical = port->chunks.front().physical_address;
    return {reach(physical, page_bytes, "port 0's outgoing page"), physical};
}

void DovController::send(std::uint32_t signature, std::uint32_t count) {
    std::lock_guard lock(mutex);
    const IncomingRing ring = incoming_ring();
    const std::uint32_t first = tables.producer_index(management_port);
    for (std::uint32_t i = 0; i < count; ++i) {
        word(ring.data + entry_bytes * ((first + i) % ring_entries)).store(signature, std::memory_order_relaxed);
    }
    const std::uint32_t next = first + count;
    tables.write_producer_index(management_port, next);
    // The packets must be in memory before the service can see the index that announces them.
    word(ring.producer_index).store(next, std::memory_order_release);
    sent += count;
    if (const auto outgoing = machines.outgoing(management_port);
        outgoing && !is_idle(*outgoing) && !outgoing->chunks.empty()) {
        owed[outgoing->chunks.front().physical_address] += count;
    }
}

void DovController::send_signature(std::uint32_t signature) { send(signature, 1); }

void DovController::send_burst(std::uint32_t signature, std::uint32_t count) { send(signature, count); }

std::uint64_t DovController::packets_sent() const {
    std::lock_guard lock(mutex);
    return sent;
}

std::size_t DovController::collect_answers() {
    std::lock_guard lock(mutex);
    const OutgoingRing ring = outgoing_ring();
    // The card counts anew on every ring that its state machine takes up.
    if (ring.physical_address != answered_ring) {
        answered_ring = ring.physical_address;
        consumed = 0;
        unrung.reset();
    }
    // The doorbell first: an answer written before the ring is then certainly seen below.
    const std::uint32_t bell = word(doorbell.data()).exchange(0, std::memory_order_acquire);
    std::size_t taken = 0;
    if (bell == doorbell_ring) {
        ++rings;
        const std::uint64_t offset = answer_bytes * consumed;
        const std::uint32_t value = word(ring.page + offset).exchange(0, std::memory_order_relaxed);
        collected.push_back({offset, value});
        if (value == acknowledgement) {
            ++taken;
            if (auto& due = owed[ring.physical_address]; due > 0) {
                --due;
            } else {
                ++unowed;
            }
        }
        consumed = (consumed + 1) % ring_entries;
        unrung.reset();
    } else if (bell != 0) {
        violation(fmt::format("port 0's doorbell written with {:#x}", bell));
    }
    // The card reads nothing else: whatever else the service wrote never reaches the far end.
    const std::uint64_t next = answer_bytes * consumed;
    const auto now = std::chrono::steady_clock::now();
    for (std::uint64_t offset = 0; offset < page_bytes; offset += answer_bytes) {
        const std::uint32_t value = word(ring.page + offset).load(std::memory_order_relaxed);
        if (value == 0) continue;
        if (offset == next) {
            // Its ring may be on its way: the word stays for the ring to take.
            if (!unrung || unrung->offset != offset) {
                unrung = Unrung{offset, now};
                continue;
            }
            if (now - unrung->seen < ring_grace) continue;
            unrung.reset();
            violation(unrung_answer(word(ring.page + offset).exchange(0, std::memory_order_relaxed), offset));
        } else {
            violation(fmt::format("word {:#x} at offset {} of port 0's outgoing page, where the card takes no answer "
                                  "(the next is at offset {})",
                                  word(ring.page + offset).exchange(0, std::memory_order_relaxed), offset, next));
        }
    }
    // Nothing waits at the consumer's place any more.
    if (unrung && word(ring.page + unrung->offset).load(std::memory_order_relaxed) == 0) unrung.reset();
    return taken;
}

void DovController::check_unrung_answer() {
    std::lock_guard lock(mutex);
    flag_unrung_answer();
}

void DovController::flag_unrung_answer() {
    OutgoingRing ring{};
    try {
        ring = outgoing_ring();
    } catch (const std::runtime_error&) {
        return;  // port 0 runs no ring in reach: the card reads no answer
    }
    // A ring not yet collected takes the word at the next collection.
    if (word(doorbell.data()).load(std::memory_order_acquire) == doorbell_ring) return;
    const std::uint64_t offset = ring.physical_address == answered_ring ? answer_bytes * consumed : 0;
    const std::uint32_t value = word(ring.page + offset).exchange(0, std::memory_order_relaxed);
    if (value == 0) return;
    unrung.reset();
    violation(unrung_answer(value, offset));
}

void DovController::violation(std::string text) {
    if (reporter) reporter(text);
    found.push_back(std::move(text));
}

void DovController::set_ring_grace(std::chrono::steady_clock::duration grace) {
    std::lock_guard lock(mutex);
    ring_grace = grace;
}

std::vector<DovController::Answer> DovController::answers() const {
    std::lock_guard lock(mutex);
    return collected;
}

std::size_t DovController::acknowledgements() const {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::ranges::count_if(collected, [](const Answer& answer) { return answer.value == acknowledgement; }));
}

std::size_t DovController::doorbell_rings() const {
    std::lock_guard lock(mutex);
    return rings;
}

std::size_t DovController::unowed_acknowledgements() const {
    std::lock_guard lock(mutex);
    return unowed;
}

std::vector<std::string> DovController::violations() {
    std::lock_guard lock(mutex);
    flag_unrung_answer();
    return found;
}

void DovController::clear_violations() {
    std::lock_guard lock(mutex);
    found.clear();
}

void DovController::report_violations_to(std::function<void(const std::string&)> report) {
    std::lock_guard lock(mutex);
    reporter = std::move(report);
}

}  // namespace vq::emu
