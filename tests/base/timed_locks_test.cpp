#include "service/base/timed_locks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Longer than any wait below that must end; a test that hangs fails after it instead.
constexpr auto hang_guard = 30s;

template <class Call>
auto on_other_thread(Call call) {
    return std::async(std::launch::async, call);
}

TEST(RecursiveTimedMutexTest, TheHolderTakesItAgainAndOthersWaitForTheLastUnlockOrGiveUp) {
    RecursiveTimedMutex mutex;
    mutex.lock();
    ASSERT_TRUE(mutex.try_lock_until(Clock::now()));
    ASSERT_TRUE(mutex.try_lock());
    const auto gives_up = [&] { return on_other_thread([&] { return mutex.try_lock_until(Clock::now() + 20ms); }); };

    EXPECT_FALSE(gives_up().get());
    mutex.unlock();
    mutex.unlock();
    EXPECT_FALSE(gives_up().get());
    EXPECT_FALSE(on_other_thread([&] { return mutex.try_lock(); }).get());

    auto waiting = on_other_thread([&] {
        std::lock_guard taken(mutex);
        return true;
    });
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    mutex.unlock();
    ASSERT_EQ(waiting.wait_for(hang_guard), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(on_other_thread([&] {
                    std::unique_lock taken(mutex, Clock::now() + hang_guard);
                    return taken.owns_lock();
                }).get());
}

// Waiters that give up at once beside waiters that wait for good, all on one lock: no release is lost
// to a waiter that gave up, so every thread gets through, and the sections never overlap.
TEST(RecursiveTimedMutexTest, WaitersThatGiveUpNeverStrandTheOthers) {
    RecursiveTimedMutex mutex;
    int inside = 0;
    int entries = 0;
    const auto enter = [&] {
        EXPECT_EQ(++inside, 1);
        ++entries;
        --inside;
    };
    std::vector<std::future<void>> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.push_back(on_other_thread([&, thread] {
            for (int round = 0; round < 2000; ++round) {
                if (thread % 2 == 0) {
                    std::unique_lock taken(mutex, Clock::now() + std::chrono::microseconds(round % 50));
                    if (taken.owns_lock()) enter();
                } else {
                    std::lock_guard taken(mutex);
                    enter();
                }
            }
        }));
    }
    for (auto& thread : threads) ASSERT_EQ(thread.wait_for(hang_guard), std::future_status::ready);
    EXPECT_GE(entries, 4 * 2000);
}

// A stop wakes every waiter at once, whatever its deadline, and nobody takes the lock after it, even a
// free one; a waiter that runs out of time is told what the holder is doing.
TEST(RecursiveTimedMutexTest, AStopEndsEveryWaitAndAWaiterOutOfTimeHearsTheHoldersActivity) {
    RecursiveTimedMutex mutex;
    std::stop_source stopping;
    ASSERT_EQ(mutex.acquire({}, "FPGA update").outcome, LockOutcome::taken);

    const Acquisition late = on_other_thread([&] {
                                 return mutex.acquire({.deadline = Clock::now() + 20ms}, "stream listing");
                             }).get();
    EXPECT_EQ(late.outcome, LockOutcome::out_of_time);
    EXPECT_EQ(late.holder_activity, "FPGA update");

    std::vector<std::future<Acquisition>> waiting;
    waiting.push_back(on_other_thread([&] { return mutex.acquire({.stop = stopping.get_token()}, "a"); }));
    waiting.push_back(on_other_thread(
        [&] { return mutex.acquire({.deadline = Clock::now() + hang_guard, .stop = stopping.get_token()}, "b"); }));
    for (auto& waiter : waiting) EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    stopping.request_stop();
    for (auto& waiter : waiting) {
        ASSERT_EQ(waiter.wait_for(hang_guard), std::future_status::ready);
        EXPECT_EQ(waiter.get().outcome, LockOutcome::stopped);
    }
    mutex.unlock();
    EXPECT_EQ(on_other_thread([&] { return mutex.acquire({.stop = stopping.get_token()}, "c"); }).get().outcome,
              LockOutcome::stopped);
    // Without a stop of its own, as the clean-up after a dead client waits, it is still taken.
    EXPECT_TRUE(on_other_thread([&] { return mutex.try_lock(); }).get());
}

// The holder lets go between the stop's flag and the stopped waiter's own wake-up of every waiter (the
// standard library runs a stop's callbacks newest first, so the test's own, registered after the waiter's,
// runs in that window). The release wakes the oldest waiter, the stopped one, which leaves without the
// free lock; the waiter behind it has no stop of its own, as the clean-up after a dead client, and must
// still be woken to take it.
TEST(RecursiveTimedMutexTest, AWaiterStoppedAsTheLockIsReleasedPassesTheWakeUpOnToTheNext) {
    RecursiveTimedMutex mutex;
    std::stop_source stopping;
    mutex.lock();
    const auto until_waiting = [&](std::size_t count) {
        const auto limit = Clock::now() + hang_guard;
        while (mutex.waiting() < count && Clock::now() < limit) std::this_thread::sleep_for(1ms);
        return mutex.waiting() == count;
    };
    auto stopped = on_other_thread([&] { return mutex.acquire({.stop = stopping.get_token()}, "request"); });
    ASSERT_TRUE(until_waiting(1));
    auto cleanup = on_other_thread([&] {
        const LockOutcome outcome = mutex.acquire({}, "clean-up").outcome;
        if (outcome == LockOutcome::taken) mutex.unlock();
        return outcome;
    });
    ASSERT_TRUE(until_waiting(2));

    const auto gone = [](auto& waiter) { return waiter.wait_for(0s) == std::future_status::ready; };
    std::stop_callback release_in_the_window(stopping.get_token(), [&] {
        mutex.unlock();
        const auto limit = Clock::now() + hang_guard;
        while (!gone(stopped) && !gone(cleanup) && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    });
    stopping.request_stop();

    ASSERT_EQ(stopped.wait_for(hang_guard), std::future_status::ready);
    EXPECT_EQ(stopped.get().outcome, LockOutcome::stopped);
    const bool woken = cleanup.wait_for(hang_guard) == std::future_status::ready;
    EXPECT_TRUE(woken) << "the clean-up sleeps on a free lock";
    if (!woken) {
        // Wakes it, so that no thread is left behind the test.
        mutex.lock();
        mutex.unlock();
    }
    EXPECT_EQ(cleanup.get(), LockOutcome::taken);
}

TEST(SharedTimedMutexTest, AStopEndsReadersAndWritersWaitsAndTheHoldersActivityIsShown) {
    SharedTimedMutex mutex;
    std::stop_source stopping;
    ASSERT_EQ(mutex.acquire({}, "stream registration on card VELNA-0a0b0c").outcome, LockOutcome::taken);
    const Acquisition reader =
        on_other_thread([&] { return mutex.acquire_shared({.deadline = Clock::now() + 20ms}, "sync"); }).get();
    EXPECT_EQ(reader.outcome, LockOutcome::out_of_time);
    EXPECT_EQ(reader.holder_activity, "stream registration on card VELNA-0a0b0c");

    auto waiting_reader = on_other_thread([&] { return mutex.acquire_shared({.stop = stopping.get_token()}, "r"); });
    auto waiting_writer = on_other_thread([&] { return mutex.acquire({.stop = stopping.get_token()}, "w"); });
    EXPECT_EQ(waiting_reader.wait_for(20ms), std::future_status::timeout);
    stopping.request_stop();
    ASSERT_EQ(waiting_reader.wait_for(hang_guard), std::future_status::ready);
    ASSERT_EQ(waiting_writer.wait_for(hang_guard), std::future_status::ready);
    EXPECT_EQ(waiting_reader.get().outcome, LockOutcome::stopped);
    EXPECT_EQ(waiting_writer.get().outcome, LockOutcome::stopped);
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock_shared());
    mutex.unlock_shared();
}

TEST(SharedTimedMutexTest, ReadersShareAndAWriterExcludesThemUntilItIsDone) {
    SharedTimedMutex mutex;
    {
        std::shared_lock first(mutex);
        EXPECT_TRUE(on_other_thread([&] {
                        std::shared_lock second(mutex, Clock::now());
                        return second.owns_lock();
                    }).get());
        // No writer while readers hold it.
        EXPECT_FALSE(on_other_thread([&] { return mutex.try_lock(); }).get());
    }

    mutex.lock();
    EXPECT_FALSE(on_other_thread([&] {
                     std::shared_lock reader(mutex, Clock::now() + 20ms);
                     return reader.owns_lock();
                 }).get());
    auto reader = on_other_thread([&] {
        std::shared_lock waits(mutex);
        return true;
    });
    EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
    mutex.unlock();
    ASSERT_EQ(reader.wait_for(hang_guard), std::future_status::ready);

    auto writer = on_other_thread([&] {
        std::unique_lock waits(mutex);
        return true;
    });
    ASSERT_EQ(writer.wait_for(hang_guard), std::future_status::ready);
    EXPECT_TRUE(mutex.try_lock_shared());
    mutex.unlock_shared();
}

}  // namespace
}  // namespace vq
