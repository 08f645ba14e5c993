#include "service/hal/accessors/driver_accessor.hpp"

#include "service/hal/accessors/register_error.hpp"
#include "service/hal/driver_calls.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <cerrno>

namespace vq::hal {
namespace {

std::unique_ptr<registers::Accessor> make_registers(DriverAccessor::RegistersFactory& factory) {
    std::unique_ptr<registers::Accessor> port = factory();
    if (!port) throw RegisterError("No register accessor for the device");
    return port;
}

}  // namespace

DriverAccessor::DriverAccessor(int fd, RegistersFactory factory)
    : DriverAccessor(CardDescriptor(fd), std::move(factory)) {}

// The descriptor is owned by the parameter until the register port exists, so a throwing factory closes it.
DriverAccessor::DriverAccessor(CardDescriptor descriptor, RegistersFactory factory)
    : Accessor(make_registers(factory)), descriptor(std::move(descriptor)) {}

DriverAccessor::~DriverAccessor() = default;

MMapAllocation DriverAccessor::map_region(std::uint64_t length, int prot, std::int64_t offset) {
    // Asked before mapping, so that nothing is left mapped if the lookup throws.
    auto active = driver_calls().active_window(descriptor.get(), offset, length);
    void* address = driver_map(length, prot, descriptor.get(), offset);
    if (address == MAP_FAILED) {
        throw RegisterError(fmt::format("Failed to map region with error code {}", errno));
    }
    return MMapAllocation(address, length, std::move(active));
}

}  // namespace vq::hal
