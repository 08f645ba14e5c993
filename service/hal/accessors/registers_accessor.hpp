#pragma once

#include <cstdint>
#include <vector>

namespace vq::registers {

// Reads and writes 32-bit words at byte offsets of one register space. Both operations may throw
// vq::RegisterError; a multi-word access is not atomic as a whole.
class Accessor {
public:
    virtual ~Accessor() = default;
    // `count` words, word i from byte offset `offset` + 4*i.
    virtual std::vector<std::uint32_t> read(std::uint64_t offset, std::uint64_t count) const = 0;
    // Word i to byte offset `offset` + 4*i, in order.
    virtual void write(std::uint64_t offset, const std::vector<std::uint32_t>& words) = 0;
};

}  // namespace vq::registers
