/*
 * Starts and stops the card's register-generated flow through four one-word register writes each;
 * no state is kept here, so a second enable overwrites the first one's port and operation.
 */
#include "service/memory/register_flow.hpp"

#include "service/hal/register_map.hpp"

namespace vq {
namespace {

namespace flow = registers::regs_driven_flow;

void write_word(registers::Accessor& registers, std::uint64_t offset, std::uint32_t value) {
    registers.write(offset, {value});
}

}  // namespace

void enable_register_generated_flow(registers::Accessor& registers, std::uint16_t port, RegFlowOp op) {
    write_word(registers, flow::Dov2gpuGtSourceFromRegisters::offset, 1);
    write_word(registers, flow::Dov2gpuStreamId::offset, port);
    // RECEIVE writes 1; SEND writes 0, the value disable also leaves here.
    write_word(registers, flow::Dov2gpuOpcode::offset, static_cast<std::uint8_t>(op));
    // Last, so the port and operation are written before the flow is triggered.
    write_word(registers, flow::flow_enable, 1);
}

void disable_register_generated_flow(registers::Accessor& registers) {
    write_word(registers, flow::Dov2gpuGtSourceFromRegisters::offset, 0);
    write_word(registers, flow::Dov2gpuStreamId::offset, 0);
    write_word(registers, flow::Dov2gpuOpcode::offset, 0);
    write_word(registers, flow::flow_enable, 0);
}

}  // namespace vq
