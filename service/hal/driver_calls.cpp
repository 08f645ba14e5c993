/*
 * Sends driver requests through one table of function pointers that starts out holding the system
 * calls. driver_ioctl and driver_map look the table up on every attempt and repeat the request
 * while it fails with EINTR. The table is a plain shared object without a lock, hence the rule
 * against installing one while requests run.
 */
#include "service/hal/driver_calls.hpp"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace vq::hal {
namespace {

int system_ioctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

void* system_map(std::uint64_t length, int protection, int fd, std::int64_t offset) {
    return ::mmap(nullptr, length, protection, MAP_SHARED, fd, offset);
}

std::shared_ptr<ActiveWindow> no_active_window(int, std::int64_t, std::uint64_t) { return nullptr; }

int system_close(int fd) { return ::close(fd); }

DriverCalls& table() noexcept {
    // Filled on first use, so it is ready even for a caller that runs during static
    // initialisation.
    static DriverCalls calls = system_driver_calls();
    return calls;
}

}  // namespace

DriverCalls system_driver_calls() noexcept {
    return DriverCalls{&system_ioctl, &system_map, &no_active_window, &system_close};
}

const DriverCalls& driver_calls() noexcept { return table(); }

void install_driver_calls(const DriverCalls& calls) noexcept { table() = calls; }

int driver_ioctl(int fd, unsigned long request, void* argument) {
    for (;;) {
        const int result = driver_calls().ioctl(fd, request, argument);
        if (result >= 0 || errno != EINTR) return result;
    }
}

void* driver_map(std::uint64_t length, int protection, int fd, std::int64_t offset) {
    for (;;) {
        void* const address = driver_calls().map(length, protection, fd, offset);
        // mmap signals failure with MAP_FAILED, not null.
        if (address != MAP_FAILED || errno != EINTR) return address;
    }
}

}  // namespace vq::hal
