/*
 * Keeps time as one atomic tick count that sleeps and advance() move on, while a mutex guards the
 * listeners, which hear of sleeps alone.
 */
#include "emu/virtual_clock.hpp"

#include <algorithm>

namespace vq::emu {

VirtualClock::time_point VirtualClock::now() { return time_point(duration(ticks.load(std::memory_order_acquire))); }

// A negative length becomes zero, so it cannot turn time back, yet listeners still hear of it.
void VirtualClock::sleep_for(duration length) { slept(std::max(length, duration::zero())); }

void VirtualClock::micro_sleep(std::uint64_t microseconds) { slept(std::chrono::microseconds(microseconds)); }

void VirtualClock::advance(duration length) { ticks.fetch_add(length.count(), std::memory_order_acq_rel); }

VirtualClock::duration VirtualClock::elapsed() const { return duration(ticks.load(std::memory_order_acquire)); }

int VirtualClock::add_listener(SleepListener listener) {
    std::lock_guard lock(listeners_mutex);
    listeners.emplace_back(next_handle, std::move(listener));
    return next_handle++;
}

void VirtualClock::remove_listener(int handle) {
    std::lock_guard lock(listeners_mutex);
    std::erase_if(listeners, [handle](const auto& entry) { return entry.first == handle; });
}

// Time moves first, so a listener that reads now() finds the sleep included. Listeners run under
// the lock and must not add or remove one.
void VirtualClock::slept(duration length) {
    advance(length);
    std::lock_guard lock(listeners_mutex);
    for (const auto& [handle, listener] : listeners) listener(length);
}

}  // namespace vq::emu
