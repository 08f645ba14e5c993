#include "service/web/answer_tally.hpp"

#include <algorithm>
#include <utility>

namespace vq::web {

void AnswerTally::Answer::making() {
    if (state_ == State::Making) {
        return;
    }
    done();
    tally_.making_.fetch_add(1, std::memory_order_seq_cst);
    state_ = State::Making;
}

void AnswerTally::Answer::going_out_until(Clock::time_point deadline) {
    if (state_ == State::GoingOut) {
        std::lock_guard lock(tally_.mutex_);
        *entry_ = deadline;
        return;
    }
    {
        std::lock_guard lock(tally_.mutex_);
        entry_ = tally_.going_out_.insert(tally_.going_out_.end(), deadline);
    }
    // Listed before it stops counting as being made: a stop that finds nothing being made finds it here.
    if (std::exchange(state_, State::GoingOut) == State::Making) {
        tally_.made_one();
    }
}

void AnswerTally::Answer::done() noexcept {
    switch (std::exchange(state_, State::None)) {
        case State::None:
            return;
        case State::Making:
            tally_.made_one();
            return;
        case State::GoingOut: {
            std::lock_guard lock(tally_.mutex_);
            tally_.going_out_.erase(entry_);
            return;
        }
    }
}

// The count is taken down before the flag is read, and the waiter sets the flag before it reads the
// count (both sequentially consistent): either the waiter sees the count at zero, or this sees the flag
// and wakes it under the mutex, which it cannot miss.
void AnswerTally::made_one() noexcept {
    if (making_.fetch_sub(1, std::memory_order_seq_cst) == 1 && waiting_.load(std::memory_order_seq_cst)) {
        std::lock_guard lock(mutex_);
        all_made_.notify_all();
    }
}

AnswerTally::Outstanding AnswerTally::wait_until_made() {
    std::unique_lock lock(mutex_);
    waiting_.store(true, std::memory_order_seq_cst);
    all_made_.wait(lock, [this] { return making_.load(std::memory_order_seq_cst) == 0; });
    Outstanding outstanding{.answers = going_out_.size()};
    if (!going_out_.empty()) {
        outstanding.ends_by = *std::ranges::max_element(going_out_);
    }
    return outstanding;
}

}  // namespace vq::web
