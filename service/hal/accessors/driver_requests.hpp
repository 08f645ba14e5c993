#pragma once
// Register requests of the card's kernel driver: request codes and the argument record, byte for
// byte as the driver reads them.

#include <cstddef>
#include <cstdint>

namespace vq::hal {

// ioctl type 0x51, 16-byte argument: _IOR(0x51, 5, ...) and _IOW(0x51, 6, ...).
inline constexpr std::uint64_t READ_REGISTER = 0x80105105;
inline constexpr std::uint64_t WRITE_REGISTER = 0x40105106;

// Card address of the register block; register offsets are relative to it.
inline constexpr std::uint64_t register_block_base = 0x400000;

struct RegisterIoctlArgs {
    std::uint64_t address;  // register block base plus the register's byte offset
    std::uint64_t value;    // written word, zero-extended; on a read the low 32 bits hold the word
};
static_assert(sizeof(RegisterIoctlArgs) == 16);
static_assert(offsetof(RegisterIoctlArgs, address) == 0);
static_assert(offsetof(RegisterIoctlArgs, value) == 8);

}  // namespace vq::hal
