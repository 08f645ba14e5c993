#pragma once

#include "service/hal/clock.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace vq::emu {

// Time that passes only when someone sleeps or the emulated hardware says an access took time.
// Sleeps return at once; whoever listens (the emulated cards' access logs) hears of each one.
class VirtualClock final : public hal::Clock {
public:
    using SleepListener = std::function<void(duration)>;

    time_point now() override;
    void sleep_for(duration length) override;
    void micro_sleep(std::uint64_t microseconds) override;

    // Moves time on without a sleep (the cost of an emulated access, a flash operation).
    void advance(duration length);
    duration elapsed() const;

    // Returns a handle for remove_listener.
    int add_listener(SleepListener listener);
    void remove_listener(int handle);

private:
    void slept(duration length);

    std::atomic<std::int64_t> ticks{0};
    mutable std::mutex listeners_mutex;
    std::vector<std::pair<int, SleepListener>> listeners;
    int next_handle = 1;
};

}  // namespace vq::emu
