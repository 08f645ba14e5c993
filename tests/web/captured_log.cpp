/*
 * Keeps the log lines it receives in a list under a mutex, which the queries search by exact level
 * and substring. Logging wakes waiters, so a test can block until an expected line comes instead
 * of polling.
 */
#include "tests/web/captured_log.hpp"

namespace vq::web::test {

// Registered in the body, when the mutex and the list already exist, since a line may come at
// once.
CapturedLog::CapturedLog() { set_log_handler(this); }

CapturedLog::~CapturedLog() {
    set_log_handler(nullptr);
    set_log_level(LogLevel::Info);
}

void CapturedLog::log(std::string message, LogLevel level) {
    {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, std::move(message));
    }
    // Notified after the lock is released, so that a woken waiter need not block on it again.
    arrived_.notify_all();
}

// Takes no lock itself: lines_with() locks the mutex, which is not recursive.
bool CapturedLog::contains(LogLevel level, std::string_view text) const { return !lines_with(level, text).empty(); }

std::vector<std::string> CapturedLog::lines_with(LogLevel level, std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [line_level, line] : lines_) {
        if (line_level == level && line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

std::string CapturedLog::wait_for(LogLevel level, std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::string found;
    // The predicate runs before the first wait too, so a line logged before the call is found at
    // once. Each wake searches from the oldest line again, under the lock.
    arrived_.wait_for(lock, timeout, [&] {
        for (const auto& [line_level, line] : lines_) {
            if (line_level == level && line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

}  // namespace vq::web::test
