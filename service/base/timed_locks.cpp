#include "service/base/timed_locks.hpp"

namespace vq {

void RecursiveTimedMutex::take(std::thread::id thread) noexcept {
    owner = thread;
    ++depth;
}

void RecursiveTimedMutex::lock() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock guard(state);
    released.wait(guard, [&] { return free_for(self); });
    take(self);
}

bool RecursiveTimedMutex::try_lock() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard guard(state);
    if (!free_for(self)) return false;
    take(self);
    return true;
}

bool RecursiveTimedMutex::try_lock_until(std::chrono::steady_clock::time_point deadline) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock guard(state);
    if (!released.wait_until(guard, deadline, [&] { return free_for(self); })) return false;
    take(self);
    return true;
}

void RecursiveTimedMutex::unlock() {
    {
        std::lock_guard guard(state);
        if (--depth != 0) return;
        owner = std::thread::id();
    }
    // One waiter is enough: whoever is woken looks again under `state` and takes the lock when it is
    // free, even at its deadline, so a release is never lost; whoever takes it first wakes the next.
    released.notify_one();
}

void SharedTimedMutex::lock() {
    std::unique_lock guard(state);
    released.wait(guard, [this] { return !writer && readers == 0; });
    writer = true;
}

bool SharedTimedMutex::try_lock() {
    std::lock_guard guard(state);
    if (writer || readers != 0) return false;
    writer = true;
    return true;
}

void SharedTimedMutex::unlock() {
    {
        std::lock_guard guard(state);
        writer = false;
    }
    released.notify_all();
}

void SharedTimedMutex::lock_shared() {
    std::unique_lock guard(state);
    released.wait(guard, [this] { return !writer; });
    ++readers;
}

bool SharedTimedMutex::try_lock_shared() {
    std::lock_guard guard(state);
    if (writer) return false;
    ++readers;
    return true;
}

bool SharedTimedMutex::try_lock_shared_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(state);
    if (!released.wait_until(guard, deadline, [this] { return !writer; })) return false;
    ++readers;
    return true;
}

void SharedTimedMutex::unlock_shared() {
    {
        std::lock_guard guard(state);
        if (--readers != 0) return;
    }
    // Only writers wait while readers hold it; all are woken, and one of them takes it.
    released.notify_all();
}

}  // namespace vq
