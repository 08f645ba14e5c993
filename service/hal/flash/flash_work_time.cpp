#include "service/hal/flash/flash_work_time.hpp"

#include "service/hal/qspi.hpp"

#include <chrono>

namespace vq::hal {
namespace {

using namespace std::chrono_literals;

// The N25Q's typical times (its datasheet's maximums are 3 s and 5 ms, four and ten times longer). A
// program call writes one chunk of page_size bytes, which the part takes as one page program.
constexpr Clock::duration typical_sector_erase = 700ms;
constexpr Clock::duration typical_page_program = 500us;

// The register window moves a chunk, or sends a command and polls for its end, in some hundred driver
// requests: on emulated cards 0.3 to 0.5 ms a chunk. Twice that and more, for a busier host or a card
// whose registers answer more slowly.
constexpr Clock::duration window_per_transfer = 1ms;

// The service waits this long for a bulk erase before it gives up; the part's typical time for one is
// longer than that, so the wait is the bound.
constexpr Clock::duration bulk_erase_wait =
    qspi::erase_ready_polls * std::chrono::microseconds(qspi::ready_poll_interval_us);

Clock::duration erase_time(const FlashInfo& flash) {
    if (!qspi::is_erased_sector_by_sector(flash)) return bulk_erase_wait;
    return flash.sector_count * (typical_sector_erase + window_per_transfer);
}

std::uint64_t chunks(const FlashWork& work) {
    if (work.flash.page_size == 0) return 0;
    return (work.image_bytes + work.flash.page_size - 1) / work.flash.page_size;
}

}  // namespace

FlashWorkTime flash_work_time(const FlashWork& work) {
    FlashWorkTime time;
    if (work.erase_and_write) {
        time.erase = erase_time(work.flash);
        time.write = static_cast<Clock::duration::rep>(chunks(work)) * (typical_page_program + window_per_transfer);
    }
    if (work.read_back) time.read_back = static_cast<Clock::duration::rep>(chunks(work)) * window_per_transfer;
    return time;
}

}  // namespace vq::hal
