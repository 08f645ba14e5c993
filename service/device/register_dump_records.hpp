#pragma once
// What a register dump hands back: every register of the card's register block (or of one group of
// it) with its name, offset, size and raw words. Plain values; the developer interface writes them as
// JSON, the raw bytes as base64.

#include <boost/describe/class.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

// One register, or one element of a register array.
struct RegisterStateDump {
    // The register type's qualified name; an array element's name ends in its decimal index.
    std::string name;
    // Byte offset within the register block.
    std::uint64_t address = 0;
    // Words of 32 bits: 1, 2 or 3 (1 for an array element).
    std::uint8_t size = 0;
    // 4 * size bytes: word 0 first, each word least significant byte first.
    std::string value;

    friend bool operator==(const RegisterStateDump&, const RegisterStateDump&) = default;
};
BOOST_DESCRIBE_STRUCT(RegisterStateDump, (), (name, address, size, value))

// One register group, its registers in map order.
struct RegisterGroupDump {
    std::string name;
    // The group's first offset; the gt and mng groups report 0.
    std::uint64_t base_address = 0;
    std::vector<RegisterStateDump> registers;

    friend bool operator==(const RegisterGroupDump&, const RegisterGroupDump&) = default;
};
BOOST_DESCRIBE_STRUCT(RegisterGroupDump, (), (name, base_address, registers))

// The whole register block: where it lies in the BAR, how long it is, and its eight groups.
struct RegistersDump {
    std::uint64_t global_offset = 0;
    std::uint64_t area_size = 0;
    std::vector<RegisterGroupDump> groups;

    friend bool operator==(const RegistersDump&, const RegistersDump&) = default;
};
BOOST_DESCRIBE_STRUCT(RegistersDump, (), (global_offset, area_size, groups))

}  // namespace vq
