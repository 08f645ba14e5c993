#pragma once
// Locks whose waiters may give up at a deadline on the steady clock or at a stop, for a request that
// must answer within a time its caller counts, whatever lock it queues for on the way, and that must
// not begin anything once the service stops. Each lock also knows what its holder is doing, so that a
// waiter that gives up can say what held it.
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
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace vq {

// How long a waiter waits for one of these locks: until its deadline when it has one, and never past a
// stop requested on its token. The default waits for good, as lock() does.
struct LockWait {
    std::optional<std::chrono::steady_clock::time_point> deadline{};
    std::stop_token stop{};
};

// A stop wins over a free lock: once the stop is requested, a waiter takes nothing new. A waiter whose
// deadline has passed still takes a lock that is free.
enum class LockOutcome { taken, out_of_time, stopped };

struct Acquisition {
    LockOutcome outcome = LockOutcome::taken;
    // What the holder said it was doing when the waiter gave up; empty when the lock was taken or its
    // holder said nothing.
    std::string holder_activity{};
};

// The thread that holds it may take it again; it is free again after as many unlocks as locks.
class RecursiveTimedMutex {
public:
    RecursiveTimedMutex() = default;
    RecursiveTimedMutex(const RecursiveTimedMutex&) = delete;
    RecursiveTimedMutex& operator=(const RecursiveTimedMutex&) = delete;

    // Waits as `wait` allows. `activity` is what the holder does with it, kept while it holds it; a
    // thread that takes it again keeps the activity it first took it for.
    Acquisition acquire(const LockWait& wait, std::string_view activity);

    void lock();
    bool try_lock();
    // False when another thread still holds it at `deadline`.
    bool try_lock_until(std::chrono::steady_clock::time_point deadline);
    void unlock();

    // What its holder is doing now, as a stop reports what it still finishes: nothing while the lock is
    // free, an empty text when the holder said nothing.
    std::optional<std::string> holder_activity() const;

    // How many threads are waiting for it at this moment, for tests and diagnostics. A waiter is counted
    // under the lock's state before it sleeps, and the condition variable takes its own mutex before it
    // lets that state go, so any notification issued after the count was read reaches each counted waiter.
    std::size_t waiting() const;

private:
    // Under `state`.
    bool free_for(std::thread::id thread) const noexcept { return depth == 0 || owner == thread; }
    void take(std::thread::id thread, std::string_view holder_activity);

    mutable std::mutex state;
    std::condition_variable_any released;
    std::thread::id owner;
    std::size_t depth = 0;
    std::size_t waiters = 0;
    std::string activity;
};

// Many shared holders or one exclusive holder. A writer that waits does not hold new readers back, as
// with the platform's default reader-writer lock.
class SharedTimedMutex {
public:
    SharedTimedMutex() = default;
    SharedTimedMutex(const SharedTimedMutex&) = delete;
    SharedTimedMutex& operator=(const SharedTimedMutex&) = delete;

    // Exclusively, waiting as `wait` allows; `activity` as for RecursiveTimedMutex.
    Acquisition acquire(const LockWait& wait, std::string_view activity);
    // Shared; while readers hold it, the activity shown to a waiter is the last reader's.
    Acquisition acquire_shared(const LockWait& wait, std::string_view activity);

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    // False when a writer still holds it at `deadline`.
    bool try_lock_shared_until(std::chrono::steady_clock::time_point deadline);
    void unlock_shared();

private:
    template <class Free>
    Acquisition wait_until_free(std::unique_lock<std::mutex>& guard, const LockWait& wait, Free free);

    std::mutex state;
    std::condition_variable_any released;
    std::size_t readers = 0;
    bool writer = false;
    std::string activity;
};

}  // namespace vq
