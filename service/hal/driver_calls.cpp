#include "service/hal/driver_calls.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace vq::hal {
namespace {

int system_ioctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

std::shared_ptr<ActiveWindow> no_active_window(int, std::int64_t, std::uint64_t) { return nullptr; }

int system_close(int fd) { return ::close(fd); }

DriverCalls& table() noexcept {
    static DriverCalls calls = system_driver_calls();
    return calls;
}

}  // namespace

DriverCalls system_driver_calls() noexcept { return DriverCalls{&system_ioctl, &no_active_window, &system_close}; }

const DriverCalls& driver_calls() noexcept { return table(); }

void install_driver_calls(const DriverCalls& calls) noexcept { table() = calls; }

}  // namespace vq::hal
