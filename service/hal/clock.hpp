#pragma once
// The hardware layer's sense of time: deadlines on the steady clock and the two kinds of sleep its
// register sequences use. The card emulator replaces the clock with virtual time, so that a 60-second
// timeout costs a test nothing and a flash programming run reports the time the flash would take.

#include <chrono>
#include <cstdint>

namespace vq::hal {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() = 0;
    // Sleeps the whole duration, resuming after a signal.
    virtual void sleep_for(duration length) = 0;
    // One sleep that a signal may cut short; it is not resumed.
    virtual void micro_sleep(std::uint64_t microseconds) = 0;
};

// The clock in force: the system's steady clock unless another was installed.
Clock& clock() noexcept;
// Installs `replacement` (not owned; null restores the system clock). Not while sleeps are running.
void install_clock(Clock* replacement) noexcept;

// A full sleep through the clock in force.
void sleep_for(Clock::duration length);

}  // namespace vq::hal

namespace vq {

// One sleep of the given number of microseconds, not resumed after a signal.
void micro_sleep(std::uint64_t microseconds);

}  // namespace vq
