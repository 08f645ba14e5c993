#pragma once
// From the open device node of a card to the card's hardware object: the one way the service builds a
// card. Discovery opens the node (hal::open_device_node) and hands its descriptor to the HAL factory;
// the device object then makes its default memories and management stream with their own factories
// (make_default_memories, make_mgmt_stream).

#include "service/hal/accessors/driver_accessor.hpp"
#include "service/hal/accessors/registers_accessor.hpp"
#include "service/hal/velna_hal.hpp"

#include <functional>
#include <memory>

namespace vq {

// Takes the descriptor of an open device node over and builds the card's hardware object on it.
using HalFactory = std::move_only_function<std::unique_ptr<VelnaHal>(int)>;

namespace hal {

// The card's register block through the driver's register requests on `fd`, which stays the caller's.
std::unique_ptr<registers::Accessor> make_registers_accessor(int fd);

// The card's device-file accessor on `fd`, with make_registers_accessor as its register port. Takes
// `fd` over, also when it throws.
std::unique_ptr<DriverAccessor> make_driver_accessor(int fd);

}  // namespace hal

// The service's HAL factory: the card's hardware object over make_driver_accessor(fd). Takes `fd`
// over: it is closed when the construction throws, else when the hardware object is destroyed.
std::unique_ptr<VelnaHal> make_velna_hal(int fd);

}  // namespace vq
