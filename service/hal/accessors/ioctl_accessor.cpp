/*
 * Turns each word access into one driver request on a borrowed descriptor, which must stay open
 * for as long as this object is used. The first request that fails throws RegisterError and ends
 * the loop, so later words are not requested. A count of zero, or an empty word list, makes no
 * request at all.
 */
#include "service/hal/accessors/ioctl_accessor.hpp"

#include "service/hal/accessors/driver_requests.hpp"
#include "service/hal/accessors/register_error.hpp"
#include "service/hal/driver_calls.hpp"

#include <fmt/format.h>

namespace vq::registers::internal {

IOCTLAccessor::IOCTLAccessor(std::uint64_t base, std::uint64_t read_request, std::uint64_t write_request, int fd)
    : base(base), read_request(read_request), write_request(write_request), fd(fd) {}

std::vector<std::uint32_t> IOCTLAccessor::read(std::uint64_t offset, std::uint64_t count) const {
    std::vector<std::uint32_t> words(count, 0);
    if (count == 0) return words;
    hal::RegisterIoctlArgs argument{};
    argument.value = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // With base 0x400000 and offset 0x10, word 2 is requested at 0x400018.
        argument.address = base + offset + 4 * i;
        const int result = hal::driver_ioctl(fd, read_request, &argument);
        if (result < 0) {
            throw RegisterError(fmt::format("Failed to read register with error code {}", result));
        }
        words[i] = static_cast<std::uint32_t>(argument.value);
    }
    return words;
}

void IOCTLAccessor::write(std::uint64_t offset, const std::vector<std::uint32_t>& words) {
    hal::RegisterIoctlArgs argument{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        argument.address = base + offset + 4 * i;
        argument.value = words[i];
        const int result = hal::driver_ioctl(fd, write_request, &argument);
        // The words before this one have already been sent to the card and are not rolled back.
        if (result < 0) {
            throw RegisterError(fmt::format("Failed to write register with error code {}", result));
        }
    }
}

}  // namespace vq::registers::internal
