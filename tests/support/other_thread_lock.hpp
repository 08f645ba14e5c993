#pragma once
// A card's lock as another request sees it: whether another thread could take it now, and a thread
// that holds it, as a long locked operation of another request does.

#include "service/device/device_map.hpp"

#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vq::testing {

// Whether another thread can take `mutex` now (it lets it go again at once). A recursive mutex held
// by the calling thread counts as taken.
bool is_free_for_another_thread(CardMutex& mutex);

// Holds the lock on a thread of its own until released or destroyed.
class OtherThreadLock {
public:
    // `activity` is what a waiter that gives up is told the holder is doing.
    explicit OtherThreadLock(CardMutex& mutex, std::string_view activity = {});
    ~OtherThreadLock();
    OtherThreadLock(const OtherThreadLock&) = delete;
    OtherThreadLock& operator=(const OtherThreadLock&) = delete;
    void release();

private:
    std::promise<void> released;
    std::thread holder;
    bool holding = true;
};

}  // namespace vq::testing
