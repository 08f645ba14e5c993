#pragma once
// How long an FPGA update or compare keeps one card's flash busy, and so how long a stop may have to
// wait for it: the flash's part decides how it is erased and how many chunks go through the card's
// register window. The README's table of update times per part is this computation's.

#include "service/hal/clock.hpp"
#include "service/hal/flash_info.hpp"

#include <cstdint>

namespace vq::hal {

// What an FPGA operation does to one card's flash: an update erases the whole flash (whatever the
// image's size) and writes the image, and reads it back when asked to verify; a compare only reads it
// back.
struct FlashWork {
    FlashInfo flash;
    std::uint64_t image_bytes = 0;  // the .bit file's, header included: never fewer than the bitstream's
    bool erase_and_write = false;
    bool read_back = false;
};

struct FlashWorkTime {
    Clock::duration erase{};
    Clock::duration write{};
    Clock::duration read_back{};

    Clock::duration total() const noexcept { return erase + write + read_back; }
};

// The time at the part's typical erase and program times, with an allowance for the card's register
// window that moves each chunk. A bulk erase counts the whole minute that the service waits for it.
FlashWorkTime flash_work_time(const FlashWork& work);

}  // namespace vq::hal
