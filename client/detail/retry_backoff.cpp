/*
 * Draws a random pause from a bound that doubles with each draw, and sleeps it unless the deadline
 * comes first. An object carries its bound from call to call, so each request needs its own.
 */
#include "client/detail/retry_backoff.hpp"

#include <algorithm>
#include <functional>
#include <thread>

namespace vq::stream::detail {

// Seeded from the time and the thread, so that threads turned away together draw different pauses.
RetryBackoff::RetryBackoff()
    : random(static_cast<std::minstd_rand::result_type>(
          std::chrono::steady_clock::now().time_since_epoch().count() ^
          static_cast<long long>(std::hash<std::thread::id>{}(std::this_thread::get_id())))) {}

std::chrono::milliseconds RetryBackoff::next_pause() {
    // The bounds run 10, 20, 40, 80, 160, 250 ms, so the first pause is 5 to 10 ms and later ones
    // settle at 125 to 250.
    std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(next.count() / 2, next.count());
    const std::chrono::milliseconds pause{draw(random)};
    next = std::min(next * 2, longest);
    return pause;
}

bool RetryBackoff::pause_before(std::chrono::steady_clock::time_point deadline) {
    const std::chrono::milliseconds pause = next_pause();
    const auto now = std::chrono::steady_clock::now();
    // A pause that would end exactly at the deadline also counts as no time left.
    if (deadline - now <= pause) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    std::this_thread::sleep_for(pause);
    return true;
}

}  // namespace vq::stream::detail
