#include "service/base/timed_locks.hpp"

namespace vq {
namespace {

// Waits on `released` until `free` holds, the deadline passes or the stop is requested, and says which
// came. Whoever is woken looks again under the lock, so a free lock is seen even at the deadline.
template <class Free>
LockOutcome wait_for_free(std::condition_variable_any& released, std::unique_lock<std::mutex>& guard,
                          const LockWait& wait, Free free) {
    const bool is_free = wait.deadline ? released.wait_until(guard, wait.stop, *wait.deadline, free)
                                       : released.wait(guard, wait.stop, free);
    if (wait.stop.stop_requested()) return LockOutcome::stopped;
    return is_free ? LockOutcome::taken : LockOutcome::out_of_time;
}

}  // namespace

void RecursiveTimedMutex::take(std::thread::id thread, std::string_view holder_activity) {
    if (depth == 0) activity = holder_activity;
    owner = thread;
    ++depth;
}

Acquisition RecursiveTimedMutex::acquire(const LockWait& wait, std::string_view holder_activity) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock guard(state);
    ++waiters;
    const LockOutcome outcome = wait_for_free(released, guard, wait, [&] { return free_for(self); });
    --waiters;
    switch (outcome) {
        case LockOutcome::taken:
            take(self, holder_activity);
            return {};
        case LockOutcome::stopped:
        case LockOutcome::out_of_time:
            break;
    }
    if (!free_for(self)) return {.outcome = outcome, .holder_activity = activity};
    // The lock is free and this waiter leaves it: the one wake-up of the last unlock may have been this
    // waiter's (a stop requested as the holder let go: the condition variable's wait sees the free lock
    // and returns, and the stop's own wake-up of every waiter is withdrawn with the wait before it runs).
    // Passed on, it reaches a waiter that still wants the lock, one without a stop of its own included.
    guard.unlock();
    released.notify_one();
    return {.outcome = outcome};
}

std::size_t RecursiveTimedMutex::waiting() const {
    std::lock_guard guard(state);
    return waiters;
}

void RecursiveTimedMutex::lock() { acquire({}, {}); }

bool RecursiveTimedMutex::try_lock() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard guard(state);
    if (!free_for(self)) return false;
    take(self, {});
    return true;
}

bool RecursiveTimedMutex::try_lock_until(std::chrono::steady_clock::time_point deadline) {
    return acquire({.deadline = deadline}, {}).outcome == LockOutcome::taken;
}

void RecursiveTimedMutex::unlock() {
    {
        std::lock_guard guard(state);
        if (--depth != 0) return;
        owner = std::thread::id();
        activity.clear();
    }
    // One waiter is enough: whoever is woken looks again under `state` and takes the lock when it is
    // free, even at its deadline. The stop does not make up for a waiter that gives up instead: its wake-up
    // of every waiter may be withdrawn before it runs. So a waiter that leaves the lock free passes the
    // wake-up on (acquire), and a release is never lost.
    released.notify_one();
}

std::optional<std::string> RecursiveTimedMutex::holder_activity() const {
    std::lock_guard guard(state);
    if (depth == 0) return std::nullopt;
    return activity;
}

template <class Free>
Acquisition SharedTimedMutex::wait_until_free(std::unique_lock<std::mutex>& guard, const LockWait& wait, Free free) {
    const LockOutcome outcome = wait_for_free(released, guard, wait, free);
    if (outcome == LockOutcome::taken) return {};
    return {.outcome = outcome, .holder_activity = free() ? std::string() : activity};
}

Acquisition SharedTimedMutex::acquire(const LockWait& wait, std::string_view holder_activity) {
    std::unique_lock guard(state);
    Acquisition acquisition = wait_until_free(guard, wait, [this] { return !writer && readers == 0; });
    if (acquisition.outcome == LockOutcome::taken) {
        writer = true;
        activity = holder_activity;
    }
    return acquisition;
}

Acquisition SharedTimedMutex::acquire_shared(const LockWait& wait, std::string_view holder_activity) {
    std::unique_lock guard(state);
    Acquisition acquisition = wait_until_free(guard, wait, [this] { return !writer; });
    if (acquisition.outcome == LockOutcome::taken) {
        ++readers;
        activity = holder_activity;
    }
    return acquisition;
}

void SharedTimedMutex::lock() { acquire({}, {}); }

bool SharedTimedMutex::try_lock() {
    std::lock_guard guard(state);
    if (writer || readers != 0) return false;
    writer = true;
    activity.clear();
    return true;
}

void SharedTimedMutex::unlock() {
    {
        std::lock_guard guard(state);
        writer = false;
        activity.clear();
    }
    // Every waiter is woken, so one that gives up at a stop or its deadline takes no wake-up from another.
    released.notify_all();
}

void SharedTimedMutex::lock_shared() { acquire_shared({}, {}); }

bool SharedTimedMutex::try_lock_shared() {
    std::lock_guard guard(state);
    if (writer) return false;
    ++readers;
    activity.clear();
    return true;
}

bool SharedTimedMutex::try_lock_shared_until(std::chrono::steady_clock::time_point deadline) {
    return acquire_shared({.deadline = deadline}, {}).outcome == LockOutcome::taken;
}

void SharedTimedMutex::unlock_shared() {
    {
        std::lock_guard guard(state);
        if (--readers != 0) return;
        activity.clear();
    }
    // Only writers wait while readers hold it; all are woken, and one of them takes it.
    released.notify_all();
}

}  // namespace vq
