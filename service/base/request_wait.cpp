#include "service/base/request_wait.hpp"

#include <fmt/format.h>

#include <utility>

namespace vq {
namespace {

thread_local LockWait current_wait;

}  // namespace

const LockWait& request_lock_wait() { return current_wait; }

RequestWaitScope::RequestWaitScope(LockWait wait) : previous(std::exchange(current_wait, std::move(wait))) {}

RequestWaitScope::~RequestWaitScope() { current_wait = std::move(previous); }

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
