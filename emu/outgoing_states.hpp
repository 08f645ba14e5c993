#pragma once
// The outgoing state records that the card keeps per port (packets produced, packets consumed, the
// port's state machine) and the register-generated flow that makes the card consume a packet. A test
// chooses per port how the record behaves when the service drains the stream: idle from the start,
// drained after a number of receive flows, or never drained.

#include "emu/descriptor_tables.hpp"
#include "emu/register_block.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vq::emu {

class OutgoingStates final : public RegisterModel {
public:
    // Register-generated flow (offsets in the register block).
    static constexpr std::uint64_t flow_source = 0x500;  // 1: packets come from the registers
    static constexpr std::uint64_t flow_port = 0x50C;
    static constexpr std::uint64_t flow_operation = 0x51C;  // 0 send, 1 receive
    static constexpr std::uint64_t flow_trigger = 0x510;
    static constexpr std::uint32_t receive = 1;

    OutgoingStates(const CardFile& file, const RegisterBlock& registers);

    std::optional<std::uint32_t> on_read(std::uint64_t offset) override;
    void on_write(std::uint64_t offset, std::uint32_t value) override;

    // The state machine is idle: nothing to drain.
    void set_idle(std::uint32_t port);
    // The state machine is idle while the record's indices differ, as a card shows it after a stream
    // stopped part way: still nothing to drain, and a receive flow would take a packet nobody sent.
    void set_idle_with_indices(std::uint32_t port, std::uint32_t produced, std::uint32_t consumed);
    // `flows` packets wait; each receive flow on the port consumes one, and the machine goes idle
    // with the last.
    void set_drains_after(std::uint32_t port, std::uint32_t flows);
    // A packet waits that no flow ever consumes.
    void set_never_drains(std::uint32_t port);

    std::uint64_t receive_flows(std::uint32_t port) const;

private:
    enum class Mode { Idle, Drains, NeverDrains };
    void flow(std::uint32_t port, std::uint32_t operation);

    DescriptorTables tables;
    const RegisterBlock& registers;

    mutable std::mutex mutex;
    std::array<Mode, card_ports> modes{};
    std::array<std::uint64_t, card_ports> flows{};
};

}  // namespace vq::emu
