#include "service/base/timed_locks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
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
