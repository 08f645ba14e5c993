/*
 * Raises a signal twice and checks that the relay runs its action twice, on a thread other than
 * the one that raised it; the handler, a plain function, finds the relay through one global
 * pointer.
 */
#include "service/app/stop_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

namespace vq {
namespace {

std::atomic<StopRelay*> current_relay{nullptr};

void notify_relay(int) { current_relay.load()->notify(); }

TEST(StopRelayTest, ASignalHandlerHandsTheActionToTheRelaysThread) {
    std::promise<std::thread::id> ran;
    auto ran_on = ran.get_future();
    std::atomic<int> calls{0};
    {
        StopRelay relay([&] {
            // A promise takes one value and throws on a second, so just the first run reports its
            // thread.
            if (calls++ == 0) ran.set_value(std::this_thread::get_id());
        });
        // Set before the handler is installed, since the handler dereferences it without a check.
        current_relay = &relay;
        struct sigaction action{};
        struct sigaction previous{};
        action.sa_handler = notify_relay;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &previous);
        ::raise(SIGUSR1);
        ::raise(SIGUSR1);
        ::sigaction(SIGUSR1, &previous, nullptr);

        ASSERT_EQ(ran_on.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_NE(ran_on.get(), std::this_thread::get_id());
    }
    // Both requests were run before the relay ended.
    EXPECT_EQ(calls.load(), 2);
    current_relay = nullptr;
}

}  // namespace
}  // namespace vq
