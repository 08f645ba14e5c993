#pragma once
// Counts the calls of a handler that runs on another thread and remembers the thread of the last one.
// Waits are bounded, so a handler that never runs fails its test instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vq::testing {

class Calls {
public:
    void record() {
        std::lock_guard lock(mutex);
        ++count;
        thread = std::this_thread::get_id();
        changed.notify_all();
    }
    bool reach(int wanted) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return count >= wanted; });
    }
    int seen() {
        std::lock_guard lock(mutex);
        return count;
    }
    std::thread::id last_thread() {
        std::lock_guard lock(mutex);
        return thread;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    std::thread::id thread;
};

}  // namespace vq::testing
