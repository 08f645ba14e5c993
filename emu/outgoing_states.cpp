/*
 * Turns a trigger write into a receive flow that may consume a packet in the port's outgoing
 * record. Source, port and operation are peeked at that moment, so they must be set before the
 * trigger. The setters pick a port's mode and write its starting record under the same mutex that
 * flows take.
 */
#include "emu/outgoing_states.hpp"

namespace vq::emu {

OutgoingStates::OutgoingStates(const CardFile& file, const RegisterBlock& registers)
    : tables(file), registers(registers) {}

std::optional<std::uint32_t> OutgoingStates::on_read(std::uint64_t) { return std::nullopt; }

void OutgoingStates::on_write(std::uint64_t offset, std::uint32_t value) {
    if (offset == flow_trigger && value == 1 && registers.peek(flow_source) == 1) {
        flow(registers.peek(flow_port), registers.peek(flow_operation));
    }
}

void OutgoingStates::flow(std::uint32_t port, std::uint32_t operation) {
    if (port >= card_ports || operation != receive) return;
    std::lock_guard lock(mutex);
    // Counted in every mode, even when the record stays as it is.
    ++flows[port];
    if (modes[port] != Mode::Drains) return;
    OutgoingStateImage state = tables.outgoing_state(port);
    // After set_drains_after(port, 2) the record goes from {2, 0, 1} to {2, 1, 1}, then {2, 2, 0};
    // later flows leave it there.
    if (state.consumed != state.produced) ++state.consumed;
    if (state.consumed == state.produced) state.fsm = 0;
    tables.write_outgoing_state(port, state);
}

void OutgoingStates::set_idle(std::uint32_t port) {
    std::lock_guard lock(mutex);
    // An out-of-range port throws here, before the table is written.
    modes.at(port) = Mode::Idle;
    tables.write_outgoing_state(port, {0, 0, 0});
}

void OutgoingStates::set_idle_with_indices(std::uint32_t port, std::uint32_t produced, std::uint32_t consumed) {
    std::lock_guard lock(mutex);
    modes.at(port) = Mode::Idle;
    tables.write_outgoing_state(port, {produced, consumed, 0});
}

void OutgoingStates::set_drains_after(std::uint32_t port, std::uint32_t flows_needed) {
    std::lock_guard lock(mutex);
    modes.at(port) = Mode::Drains;
    tables.write_outgoing_state(port, {flows_needed, 0, 1});
}

void OutgoingStates::set_never_drains(std::uint32_t port) {
    std::lock_guard lock(mutex);
    modes.at(port) = Mode::NeverDrains;
    tables.write_outgoing_state(port, {1, 0, 1});
}

std::uint64_t OutgoingStates::receive_flows(std::uint32_t port) const {
    std::lock_guard lock(mutex);
    return flows.at(port);
}

}  // namespace vq::emu
