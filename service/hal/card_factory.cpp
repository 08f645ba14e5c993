#include "service/hal/card_factory.hpp"

#include "service/hal/accessors/card_descriptor.hpp"
#include "service/hal/accessors/driver_requests.hpp"
#include "service/hal/accessors/ioctl_accessor.hpp"

#include <utility>

namespace vq {
namespace hal {
std::unique_ptr<registers::Accessor> make_registers_accessor(int fd) {
    return std::make_unique<registers::internal::IOCTLAccessor>(register_block_base, READ_REGISTER, WRITE_REGISTER,
                                                                fd);
}

std::unique_ptr<DriverAccessor> make_driver_accessor(int fd) {
    CardDescriptor pending(fd);
    DriverAccessor::RegistersFactory registers = [fd] { return make_registers_accessor(fd); };
    // The accessor's memory is allocated before the descriptor is released to it; from there on its
    // constructor closes the descriptor when it fails.
    return std::unique_ptr<DriverAccessor>(new DriverAccessor(pending.release(), std::move(registers)));
}

}  // namespace hal

std::unique_ptr<VelnaHal> make_velna_hal(int fd) { return std::make_unique<VelnaHal>(hal::make_driver_accessor(fd)); }

}  // namespace vq
