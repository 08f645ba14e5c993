/*
 * Keeps one wait per thread, which scopes swap in and put back, and turns it into a deadline
 * whenever a lock is about to be waited for. The outcome of that wait then becomes a plain return
 * or an exception.
 */
#include "service/base/request_wait.hpp"

#include <fmt/format.h>

#include <utility>

namespace vq {
namespace {

thread_local RequestWait current_wait;

RequestWait counted_from_now(RequestWait wait) {
    wait.counted_from = std::chrono::steady_clock::now();
    return wait;
}

}  // namespace

LockWait RequestWait::lock_wait() const {
    LockWait wait{.stop = stop};
    if (budget) wait.deadline = counted_from + *budget;
    // Arrival at second 100 with a budget of 10 gives 110, however late this is called; a caller's
    // limit of 107 replaces it.
    if (caller_limit && (!wait.deadline || *caller_limit < *wait.deadline)) wait.deadline = caller_limit;
    return wait;
}

const RequestWait& request_wait() { return current_wait; }

LockWait request_lock_wait() { return current_wait.lock_wait(); }

RequestWaitScope::RequestWaitScope(RequestWait wait) : previous(std::exchange(current_wait, std::move(wait))) {}

// Nested scopes must end in reverse order, on the thread that made them.
RequestWaitScope::~RequestWaitScope() { current_wait = std::move(previous); }

BudgetFromHere::BudgetFromHere() : scope(counted_from_now(current_wait)) {}

std::string busy_message(std::string_view what, std::string_view holder_activity) {
    if (holder_activity.empty()) return fmt::format("{} is busy", what);
    return fmt::format("{} is busy: {} in progress", what, holder_activity);
}

void require_taken(const Acquisition& acquisition, std::string_view what) {
    switch (acquisition.outcome) {
        case LockOutcome::taken:
            return;
        case LockOutcome::stopped:
            throw ServiceStoppingError();
        case LockOutcome::out_of_time:
            throw CardBusyError(busy_message(what, acquisition.holder_activity));
    }
}

}  // namespace vq
