#pragma once
// The DOV controller at the far end of the card's links, as far as the management stream on port 0
// goes. For a synchronisation it sends its stream signature as one 4-byte packet on port 0's
// incoming ring; the service answers with the value 1 in port 0's outgoing page, 4 bytes after the
// previous answer, and a write to port 0's doorbell.
//
// The controller finds both rings where the card's stream machines took them up from the descriptors
// (decoded by the emulator's own decoder), and reaches the service's pages through the pin table, so
// it writes into memory the service really pinned and wired, or fails. Tests drive it: they tell it
// to send a value or a burst of packets, or tell it nothing, and collect the answers it received.
// Whatever the service writes where or when the card would not take it is recorded as a violation.

#include "emu/card_file.hpp"
#include "emu/descriptor_tables.hpp"
#include "emu/pin_responder.hpp"
#include "emu/stream_machines.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vq::emu {

class DovController {
public:
    static constexpr std::uint32_t management_port = 0;
    // The incoming ring: 64 entries of 64 bytes in one page, each packet at the start of its entry.
    static constexpr std::uint32_t ring_entries = 64;
    static constexpr std::uint64_t entry_bytes = 64;
    static constexpr std::uint64_t page_bytes = 4096;
    // What the service writes for an acknowledgement, `answer_bytes` apart, and to ring the doorbell.
    static constexpr std::uint32_t acknowledgement = 1;
    static constexpr std::uint64_t answer_bytes = 4;
    static constexpr std::uint32_t doorbell_ring = 0xFFFFFFFF;

    // The word the card took from port 0's outgoing page on one doorbell ring, and where.
    struct Answer {
        std::uint64_t offset = 0;
        std::uint32_t value = 0;
        friend bool operator==(const Answer&, const Answer&) = default;
    };

    DovController(const CardFile& file, const PinResponder& pins, const StreamMachines& machines);

    // One signature packet: the packet first, then the producer index, in the card's table and then
    // (with release ordering) in the service's producer-index page. Throws std::runtime_error, writing
    // nothing, when port 0 does not run a management ring in memory that this process pinned and still
    // has mapped.
    void send_signature(std::uint32_t signature);
    // `count` packets of `signature` in consecutive entries, announced by one producer-index step.
    void send_burst(std::uint32_t signature, std::uint32_t count);
    std::uint64_t packets_sent() const;

    // Takes the service's answer as the card does. When the doorbell was rung since the last
    // collection: the word at answer_bytes x the consumer count of port 0's outgoing ring, after which
    // the count advances modulo 64 (a ring newly taken up starts again at 0). Returns 1 when an
    // acknowledgement was taken, else 0. The doorbell is one word here, so two rings before a
    // collection count once: collect after each answer.
    //
    // Violations: a doorbell written with another value; a non-zero word elsewhere in the page; and a
    // word at the consumer's place that no ring follows. The service writes its answer first and rings
    // after, so a collection may come between the two: such a word is left where it is for its ring.
    // It is a violation at the end (see violations()), or when a later collection, at least the ring
    // grace after the first that saw it, still finds it un-rung. Every word taken or found in
    // violation is cleared.
    std::size_t collect_answers();
    // How long a collection lets an answer wait for its ring (default_ring_grace unless set). It is
    // measured on the steady clock: what it waits for is a thread of the service, which runs in real
    // time. It only lets a running service's forgotten ring show before the end; the end needs no clock.
    void set_ring_grace(std::chrono::steady_clock::duration grace);
    static constexpr std::chrono::seconds default_ring_grace{2};
    // The end of the service's answering: a word at the consumer's place of port 0's outgoing ring with
    // no ring waiting for it is a violation now, whatever time has passed. Runs when the violations are
    // asked for, when port 0's outgoing ring is about to be taken up anew (the card would never take
    // the word then), and when the far end stops. Call it only while the service is not answering.
    void check_unrung_answer();
    // Everything collected, oldest first.
    std::vector<Answer> answers() const;
    // Acknowledgements collected so far.
    std::size_t acknowledgements() const;
    // Collections that found the doorbell rung.
    std::size_t doorbell_rings() const;
    // Acknowledgements taken on a ring that no signature awaited: each signature is owed one on the
    // outgoing ring that port 0 ran when it was sent, and a ring taken up since owes nothing for it.
    std::size_t unowed_acknowledgements() const;

    // Every violation found, after check_unrung_answer(): asking is the end at which an answer still
    // waiting for its ring is one. Ask only while the service is not answering.
    std::vector<std::string> violations();
    void clear_violations();
    // Also hands each violation, as it is found, to `report` (which must not call back in): a service
    // running on the card says so in its log, where a test in another process reads it.
    void report_violations_to(std::function<void(const std::string&)> report);

private:
    struct IncomingRing {
        std::byte* data;
        std::byte* producer_index;
    };
    // Where `what`, the card's memory at `physical`, lies in this process; throws std::runtime_error
    // unless this process pinned it and still has it mapped.
    std::byte* reach(std::uint64_t physical, std::uint64_t length, const char* what) const;
    struct OutgoingRing {
        std::byte* page;
        std::uint64_t physical_address;
    };
    IncomingRing incoming_ring() const;
    OutgoingRing outgoing_ring() const;
    void send(std::uint32_t signature, std::uint32_t count);
    void flag_unrung_answer();
    void violation(std::string text);

    std::span<std::byte> doorbell;  // port 0's doorbell word in the BAR
    DescriptorTables tables;
    const PinResponder& pins;
    const StreamMachines& machines;

    mutable std::mutex mutex;
    std::uint64_t sent = 0;
    std::vector<Answer> collected;
    std::size_t rings = 0;
    std::uint64_t answered_ring = 0;  // physical address of the outgoing ring `consumed` counts in
    std::uint32_t consumed = 0;
    std::map<std::uint64_t, std::uint64_t> owed;  // acknowledgements owed, by outgoing ring
    // An answer seen at the consumer's place without a ring: where, and when first seen.
    struct Unrung {
        std::uint64_t offset;
        std::chrono::steady_clock::time_point seen;
    };
    std::optional<Unrung> unrung;
    std::chrono::steady_clock::duration ring_grace = default_ring_grace;
    std::size_t unowed = 0;
    std::vector<std::string> found;
    std::function<void(const std::string&)> reporter;
};

}  // namespace vq::emu
