#pragma once

#include "service/hal/accessors/card_descriptor.hpp"
#include "service/hal/accessors/hal_accessor.hpp"

#include <functional>
#include <memory>

namespace vq::hal {

// The card's open device node: owns the descriptor and maps BAR windows through it.
class DriverAccessor final : public Accessor {
public:
    using RegistersFactory = std::move_only_function<std::unique_ptr<registers::Accessor>()>;

    // Calls the factory once for the register port, then takes the descriptor over. The descriptor is
    // closed even when the factory throws, so a failed construction leaks nothing.
    DriverAccessor(int fd, RegistersFactory factory);
    ~DriverAccessor() override;

    MMapAllocation map_region(std::uint64_t length, int prot, std::int64_t offset) override;
    int get_fd() const noexcept { return descriptor.get(); }

private:
    DriverAccessor(CardDescriptor descriptor, RegistersFactory factory);

    CardDescriptor descriptor;
};

}  // namespace vq::hal
