#pragma once
// The hardware layer's clock, which holds one thread at its first sleep until opened: a flash
// programming that takes as long as the test wants, while the clock it wraps (virtual time) stands
// still for the held thread.

#include "service/hal/clock.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>

namespace vq::testing {

class GatedClock final : public hal::Clock {
public:
    explicit GatedClock(hal::Clock& inner) : inner(inner), opened(opening.get_future().share()) {
        hal::install_clock(this);
    }
    ~GatedClock() override {
        open();
        hal::install_clock(&inner);
    }

    time_point now() override { return inner.now(); }
    void sleep_for(duration length) override {
        hold_gated_thread();
        inner.sleep_for(length);
    }
    void micro_sleep(std::uint64_t microseconds) override {
        hold_gated_thread();
        inner.micro_sleep(microseconds);
    }

    // Holds the calling thread at its next sleep.
    void gate_this_thread() { gated = std::this_thread::get_id(); }
    void wait_until_held() { reached.get_future().wait(); }
    void open() {
        if (!is_open.exchange(true)) opening.set_value();
    }

private:
    void hold_gated_thread() {
        if (std::this_thread::get_id() != gated.load() || held.exchange(true)) return;
        reached.set_value();
        opened.wait();
    }

    hal::Clock& inner;
    std::atomic<std::thread::id> gated{};
    std::atomic<bool> held{false};
    std::atomic<bool> is_open{false};
    std::promise<void> reached;
    std::promise<void> opening;
    std::shared_future<void> opened;
};

}  // namespace vq::testing
