/*
 * Takes over the register port, which must not be null because get_registers dereferences it
 * unchecked.
 */
#include "service/hal/accessors/hal_accessor.hpp"

#include <utility>

namespace vq::hal {

Accessor::Accessor(std::unique_ptr<registers::Accessor> registers) : registers(std::move(registers)) {}

Accessor::~Accessor() = default;

}  // namespace vq::hal
