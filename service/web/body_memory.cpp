/*
 * Keeps one shared byte count within a limit without a lock; a resized reservation takes or
 * returns only the difference.
 */
#include "service/web/body_memory.hpp"

namespace vq::web {

bool BodyMemory::Reservation::resize(std::size_t bytes) noexcept {
    if (bytes > bytes_) {
        if (!memory_->take(bytes - bytes_)) {
            return false;
        }
    } else {
        // An equal size gives back 0; this branch cannot fail, so release can ignore the result.
        memory_->give_back(bytes_ - bytes);
    }
    bytes_ = bytes;
    return true;
}

bool BodyMemory::take(std::size_t bytes) noexcept {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ - used) {  // used never passes the limit, so this cannot wrap
            return false;
        }
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    // A failed exchange reloads `used`, so the limit is checked afresh.
    return true;
}

void BodyMemory::give_back(std::size_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

}  // namespace vq::web
