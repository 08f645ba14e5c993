#pragma once
// Reads the card's register block, or one group of it, register by register in map order. Every call
// reads the hardware afresh and takes no lock: a dump taken while another thread runs a BMC, QSPI or
// transceiver sequence shows those registers mid-sequence. A failing read passes out and nothing of
// the dump is returned.

#include "service/device/register_dump_records.hpp"
#include "service/hal/register_map.hpp"
#include "service/hal/accessors/registers_accessor.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq::device {

// The raw bytes of `words`: word 0 first, each least significant byte first.
std::string to_register_bytes(const std::vector<std::uint32_t>& words);

// One record for a register (one read of all its words), one per element for a register array (one
// read per element).
template <registers::RegisterType R>
std::vector<RegisterStateDump> dump_register(const registers::Accessor& registers) {
    std::vector<RegisterStateDump> records;
    if constexpr (R::elements == 1) {
        records.push_back({std::string(registers::name_of<R>), R::offset, static_cast<std::uint8_t>(R::words),
                           to_register_bytes(registers.read(R::offset, R::words))});
    } else {
        records.reserve(R::elements);
        for (std::uint64_t i = 0; i < R::elements; ++i) {
            const std::uint64_t address = R::offset + i * registers::word_bytes;
            records.push_back({fmt::format("{}{}", registers::name_of<R>, i), address, 1,
                               to_register_bytes(registers.read(address, 1))});
        }
    }
    return records;
}

// The group named exactly `group` (one of the eight names of the register map); any other text throws
// std::runtime_error "Unknown register group: " followed by it, before anything is read.
RegisterGroupDump dump_register_group(const registers::Accessor& registers, std::string_view group);

// All eight groups in the service's order, with the block's BAR offset and length.
RegistersDump dump_register_block(const registers::Accessor& registers);

}  // namespace vq::device
