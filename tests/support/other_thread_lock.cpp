/*
 * Uses a second thread for each operation, since a lock's ownership belongs to a thread.
 */
#include "tests/support/other_thread_lock.hpp"

namespace vq::testing {

bool is_free_for_another_thread(CardMutex& mutex) {
    return std::async(std::launch::async, [&mutex] {
               if (!mutex.try_lock()) return false;
               mutex.unlock();
               return true;
           }).get();
}

OtherThreadLock::OtherThreadLock(CardMutex& mutex, std::string_view activity) {
    std::promise<void> locked;
    holder = std::thread([&mutex, &locked, activity = std::string(activity), release = released.get_future()] {
        static_cast<void>(mutex.acquire({}, activity));
        std::lock_guard guard(mutex, std::adopt_lock);
        locked.set_value();
        release.wait();
    });
    // The thread uses the local promise by reference, so the constructor waits for it; on return
    // the lock is held.
    locked.get_future().wait();
}

OtherThreadLock::~OtherThreadLock() { release(); }

void OtherThreadLock::release() {
    // A second set_value would throw, so the destructor after an explicit release must stop here.
    if (!holding) return;
    holding = false;
    released.set_value();
    holder.join();
}

}  // namespace vq::testing
