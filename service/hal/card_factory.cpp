#include "service/hal/card_factory.hpp"

#include "service/hal/accessors/driver_requests.hpp"
#include "service/hal/accessors/ioctl_accessor.hpp"
#include "service/hal/driver_calls.hpp"

#include <utility>

namespace vq {
namespace hal {
namespace {

// Holds a descriptor until its owner-to-be has taken it, so that a throw in between closes it.
class PendingDescriptor {
public:
    explicit PendingDescriptor(int fd) noexcept : fd(fd) {}
    PendingDescriptor(const PendingDescriptor&) = delete;
    PendingDescriptor& operator=(const PendingDescriptor&) = delete;
    ~PendingDescriptor() {
        if (fd >= 0) driver_calls().close(fd);
    }
    int release() noexcept { return std::exchange(fd, -1); }

private:
    int fd;
};

}  // namespace

std::unique_ptr<registers::Accessor> make_registers_accessor(int fd) {
    return std::make_unique<registers::internal::IOCTLAccessor>(register_block_base, READ_REGISTER, WRITE_REGISTER,
                                                                fd);
}

std::unique_ptr<DriverAccessor> make_driver_accessor(int fd) {
    PendingDescriptor pending(fd);
    DriverAccessor::RegistersFactory registers = [fd] { return make_registers_accessor(fd); };
    // The accessor's memory is allocated before the descriptor is released to it; from there on its
    // constructor closes the descriptor when it fails.
    return std::unique_ptr<DriverAccessor>(new DriverAccessor(pending.release(), std::move(registers)));
}

}  // namespace hal

std::unique_ptr<VelnaHal> make_velna_hal(int fd) { return std::make_unique<VelnaHal>(hal::make_driver_accessor(fd)); }

}  // namespace vq
