/*
 * Provides the hardware layer's time through a clock that can be swapped at run time. The free
 * functions look up the installed pointer on each call and fall back to the system clock when it
 * is null, so a replacement takes effect from the next call and must outlive its use.
 */
#include "service/hal/clock.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace vq::hal {
namespace {

class SystemClock final : public Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }

    void sleep_for(duration length) override {
        if (length <= duration::zero()) return;
        timespec remaining = to_timespec(length);
        // nanosleep writes the unslept time back into remaining, so an interrupted sleep continues
        // instead of starting over.
        while (::nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
        }
    }

    void micro_sleep(std::uint64_t microseconds) override {
        // Splits 1,900,000 us into 1 s and 900,000,000 ns, since the nanosecond field must stay
        // below one second.
        const timespec once{static_cast<time_t>(microseconds / 1'000'000),
                            static_cast<long>((microseconds % 1'000'000) * 1000)};
        ::nanosleep(&once, nullptr);
    }

private:
    static timespec to_timespec(duration length) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(length - seconds);
        return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
    }
};

SystemClock system_clock;
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& clock() noexcept {
    Clock* replacement = installed.load(std::memory_order_acquire);
    return replacement != nullptr ? *replacement : system_clock;
}

void install_clock(Clock* replacement) noexcept { installed.store(replacement, std::memory_order_release); }

void sleep_for(Clock::duration length) { clock().sleep_for(length); }

}  // namespace vq::hal

namespace vq {

void micro_sleep(std::uint64_t microseconds) { hal::clock().micro_sleep(microseconds); }

}  // namespace vq
