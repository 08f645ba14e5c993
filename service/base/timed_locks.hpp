#pragma once
// Locks whose waiters may give up at a deadline on the steady clock, for a request that must answer
// within a time its caller counts, whatever lock it queues for on the way.
//
// The standard library's timed mutexes wait for a steady-clock deadline in pthread_mutex_clocklock and
// pthread_rwlock_clockrdlock, which this toolchain's ThreadSanitizer does not intercept: it would take
// every section they guard for a race. These wait on a condition variable, which it sees, and never on
// the wall clock. Both meet the standard lock requirements, so std::lock_guard, std::unique_lock and
// std::shared_lock take them, with a steady-clock deadline where a waiter gives up.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace vq {

// The thread that holds it may take it again; it is free again after as many unlocks as locks.
class RecursiveTimedMutex {
public:
    RecursiveTimedMutex() = default;
    RecursiveTimedMutex(const RecursiveTimedMutex&) = delete;
    RecursiveTimedMutex& operator=(const RecursiveTimedMutex&) = delete;

    void lock();
    bool try_lock();
    // False when another thread still holds it at `deadline`.
    bool try_lock_until(std::chrono::steady_clock::time_point deadline);
    void unlock();

private:
    // Under `state`.
    bool free_for(std::thread::id thread) const noexcept { return depth == 0 || owner == thread; }
    void take(std::thread::id thread) noexcept;

    std::mutex state;
    std::condition_variable released;
    std::thread::id owner;
    std::size_t depth = 0;
};

// Many shared holders or one exclusive holder. A writer that waits does not hold new readers back, as
// with the platform's default reader-writer lock.
class SharedTimedMutex {
public:
    SharedTimedMutex() = default;
    SharedTimedMutex(const SharedTimedMutex&) = delete;
    SharedTimedMutex& operator=(const SharedTimedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    // False when a writer still holds it at `deadline`.
    bool try_lock_shared_until(std::chrono::steady_clock::time_point deadline);
    void unlock_shared();

private:
    std::mutex state;
    std::condition_variable released;
    std::size_t readers = 0;
    bool writer = false;
};

}  // namespace vq
