#include "service/hal/accessors/driver_accessor.hpp"

#include "service/hal/accessors/register_error.hpp"
#include "service/hal/driver_calls.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <cerrno>

namespace vq::hal {
namespace {

std::unique_ptr<registers::Accessor> make_registers_or_close(int fd, DriverAccessor::RegistersFactory& factory) {
    std::unique_ptr<registers::Accessor> port;
    try {
        port = factory();
    } catch (...) {
        if (fd >= 0) driver_calls().close(fd);
        throw;
    }
    if (!port) {
        if (fd >= 0) driver_calls().close(fd);
        throw RegisterError("No register accessor for the device");
    }
    return port;
}

}  // namespace

DriverAccessor::DriverAccessor(int fd, RegistersFactory factory)
    : Accessor(make_registers_or_close(fd, factory)), fd(fd) {}

DriverAccessor::~DriverAccessor() {
    if (fd >= 0) driver_calls().close(fd);
}

MMapAllocation DriverAccessor::map_region(std::uint64_t length, int prot, std::int64_t offset) {
    // Asked before mapping, so that nothing is left mapped if the lookup throws.
    auto active = driver_calls().active_window(fd, offset, length);
    void* address = ::mmap(nullptr, length, prot, MAP_SHARED, fd, offset);
    if (address == MAP_FAILED) {
        throw RegisterError(fmt::format("Failed to map region with error code {}", errno));
    }
    return MMapAllocation(address, length, std::move(active));
}

}  // namespace vq::hal
