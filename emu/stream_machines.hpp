#pragma once
// The card's stream state machines. A state-machine command (a first and a last port, then the
// trigger) makes the card take up the descriptors of those ports as they stand in the tables. The
// emulated card decodes them there with its own decoder and records, as a violation, anything that
// would make a real card reach memory it must not: a DMA slot or producer-index page outside memory
// that some process pinned (or in memory that this process pinned and has since unmapped), a slot
// range that runs backwards or off its table, set reserved bits, or DMA slots (or, outgoing,
// packet-address slots) that another port of the same direction still runs on.
//
// Tests assert that a scenario leaves no violation; what the last command took up for each port is
// kept, so that a test can also check what a wiring means to the card.

#include "emu/descriptor_tables.hpp"
#include "emu/pin_responder.hpp"
#include "emu/register_block.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vq::emu {

class StreamMachines final : public RegisterModel {
public:
    // Command registers (offsets in the register block).
    static constexpr std::uint64_t incoming_first_port = 0x214;
    static constexpr std::uint64_t incoming_last_port = 0x218;
    static constexpr std::uint64_t incoming_trigger = 0x208;
    static constexpr std::uint64_t outgoing_first_port = 0x318;
    static constexpr std::uint64_t outgoing_last_port = 0x31C;
    static constexpr std::uint64_t outgoing_trigger = 0x30C;

    // One DMA slot as the card runs it.
    struct Chunk {
        std::uint64_t physical_address = 0;
        std::uint64_t packets = 0;
        friend bool operator==(const Chunk&, const Chunk&) = default;
    };

    struct IncomingPort {
        std::uint32_t packet_bytes = 0;
        std::uint32_t first_slot = 0;
        std::uint32_t last_slot = 0;
        std::vector<Chunk> chunks;
        std::uint64_t pi_address = 0;  // where the producer index goes
    };

    struct OutgoingPort {
        bool inline_packets = false;
        std::uint32_t packet_bytes = 0;
        std::uint32_t packet_address_slots = 0;  // beats after the first, one slot each
        std::uint32_t first_packet_address = 0;
        std::uint32_t allocation = 0;
        std::uint32_t first_slot = 0;
        std::uint32_t last_slot = 0;
        std::vector<Chunk> chunks;
    };

    StreamMachines(const CardFile& file, const RegisterBlock& registers, const PinResponder& pins);

    std::optional<std::uint32_t> on_read(std::uint64_t offset) override;
    void on_write(std::uint64_t offset, std::uint32_t value) override;

    // What the last command for the port took up; none before the first.
    std::optional<IncomingPort> incoming(std::uint32_t port) const;
    std::optional<OutgoingPort> outgoing(std::uint32_t port) const;

    std::vector<std::string> violations() const;
    void clear_violations();
    // Also hands each violation, as it is found, to `report` (which must not call back in): a service
    // running on the card says so in its log, where a test in another process reads it.
    void report_violations_to(std::function<void(const std::string&)> report);
    // Calls `notice` with the command's ports each time an outgoing command is about to take up
    // descriptors, while the rings the ports ran until then are still the ones this object shows: the
    // last moment at which the card could still take what was left there. Set once, before the card is
    // in use; `notice` may read this object.
    void before_outgoing_command(std::function<void(std::uint32_t first, std::uint32_t last)> notice);

private:
    void apply_incoming(std::uint32_t first, std::uint32_t last);
    void apply_outgoing(std::uint32_t first, std::uint32_t last);
    IncomingPort take_up_incoming(std::uint32_t port);
    OutgoingPort take_up_outgoing(std::uint32_t port);
    template <class Port>
    void check_overlap(const char* direction, std::uint32_t port, const Port& taken,
                       const std::array<std::optional<Port>, card_ports>& running);
    void check_packet_address_overlap(std::uint32_t port, const OutgoingPort& taken);
    void violation(std::string text);

    DescriptorTables tables;
    const RegisterBlock& registers;
    const PinResponder& pins;

    mutable std::mutex mutex;
    std::array<std::optional<IncomingPort>, card_ports> incoming_ports;
    std::array<std::optional<OutgoingPort>, card_ports> outgoing_ports;
    std::vector<std::string> found;
    std::function<void(const std::string&)> reporter;
    std::function<void(std::uint32_t, std::uint32_t)> outgoing_notice;
};

}  // namespace vq::emu
