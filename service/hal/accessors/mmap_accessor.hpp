#pragma once

#include "service/hal/accessors/hal_accessor.hpp"
#include "service/hal/accessors/mmap_allocation.hpp"
#include "service/hal/accessors/registers_accessor.hpp"

#include <cstdint>
#include <vector>

namespace vq::registers::internal {

// Registers of a core reached through a mapped BAR window (the AXI IIC cores of the QSFP cages).
// Offsets are relative to the window's start.
class MMapAccessor final : public Accessor {
public:
    MMapAccessor(std::uint64_t offset, std::uint64_t size, hal::Accessor& accessor);

    std::vector<std::uint32_t> read(std::uint64_t offset, std::uint64_t count) const override;
    void write(std::uint64_t offset, const std::vector<std::uint32_t>& words) override;

private:
    bool fits(std::uint64_t offset, std::uint64_t count) const noexcept;

    // The window's start in the BAR is needed only to map it, so it is not kept.
    std::uint64_t size;
    hal::MMapAllocation allocation;
};

}  // namespace vq::registers::internal
