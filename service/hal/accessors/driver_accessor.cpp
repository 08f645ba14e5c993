#include "service/hal/accessors/driver_accessor.hpp"

#include "service/hal/accessors/register_error.hpp"
#include "service/hal/driver_calls.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace vq::hal {
namespace {

std::unique_ptr<registers::Accessor> make_registers_or_close(int fd, DriverAccessor::RegistersFactory& factory) {
    try {
        return factory();
    } catch (...) {
        if (fd >= 0) ::close(fd);
        throw;
    }
}

}  // namespace

DriverAccessor::DriverAccessor(int fd, RegistersFactory factory)
    : Accessor(make_registers_or_close(fd, factory)), fd(fd) {}

DriverAccessor::~DriverAccessor() {
    if (fd >= 0) ::close(fd);
}

MMapAllocation DriverAccessor::map_region(std::uint64_t length, int prot, std::int64_t offset) {
    void* address = ::mmap(nullptr, length, prot, MAP_SHARED, fd, offset);
    if (address == MAP_FAILED) {
        throw RegisterError(fmt::format("Failed to map region with error code {}", errno));
    }
    return MMapAllocation(address, length, driver_calls().active_window(fd, offset, length));
}

}  // namespace vq::hal
