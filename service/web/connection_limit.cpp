/*
 * Hands out move-only slots that each stand for one count in open_, taken down when the slot
 * holding it goes.
 */
#include "service/web/connection_limit.hpp"

#include <utility>

namespace vq::web {

std::optional<ConnectionLimit::Slot> ConnectionLimit::try_acquire() noexcept {
    std::size_t open = open_.load();
    do {
        if (open >= max_) {
            return std::nullopt;
        }
    } while (!open_.compare_exchange_weak(open, open + 1));
    return Slot(*this);
}

// The source is left null, so its destructor gives nothing back.
ConnectionLimit::Slot::Slot(Slot&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}

ConnectionLimit::Slot& ConnectionLimit::Slot::operator=(Slot&& other) noexcept {
    // Moving a slot onto itself must not release the connection it still counts.
    if (this != &other) {
        release();
        limit_ = std::exchange(other.limit_, nullptr);
    }
    return *this;
}

ConnectionLimit::Slot::~Slot() { release(); }

void ConnectionLimit::Slot::release() noexcept {
    if (limit_ != nullptr) {
        --limit_->open_;
        limit_ = nullptr;
    }
}

}  // namespace vq::web
