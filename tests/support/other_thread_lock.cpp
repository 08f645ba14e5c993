#include "tests/support/other_thread_lock.hpp"

namespace vq::testing {

bool is_free_for_another_thread(CardMutex& mutex) {
    return std::async(std::launch::async, [&mutex] {
               if (!mutex.try_lock()) return false;
               mutex.unlock();
               return true;
           }).get();
}

OtherThreadLock::OtherThreadLock(CardMutex& mutex) {
    std::promise<void> locked;
    holder = std::thread([&mutex, &locked, release = released.get_future()] {
        std::lock_guard guard(mutex);
        locked.set_value();
        release.wait();
    });
    locked.get_future().wait();
}

OtherThreadLock::~OtherThreadLock() { release(); }

void OtherThreadLock::release() {
    if (!holding) return;
    holding = false;
    released.set_value();
    holder.join();
}

}  // namespace vq::testing
