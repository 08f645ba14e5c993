#pragma once

#include "service/hal/accessors/mmap_allocation.hpp"
#include "service/hal/accessors/registers_accessor.hpp"

#include <cstdint>
#include <memory>

namespace vq::hal {

// A card's device file: owns the card's register port and maps windows of the card's BAR.
class Accessor {
public:
    explicit Accessor(std::unique_ptr<registers::Accessor> registers);
    Accessor(const Accessor&) = delete;
    Accessor& operator=(const Accessor&) = delete;
    virtual ~Accessor();

    // A new mapping of `length` bytes of the BAR at `offset`; throws vq::RegisterError.
    virtual MMapAllocation map_region(std::uint64_t length, int prot, std::int64_t offset) = 0;

    registers::Accessor& get_registers() const noexcept { return *registers; }

private:
    std::unique_ptr<registers::Accessor> registers;
};

}  // namespace vq::hal
