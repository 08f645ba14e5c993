#pragma once
// Carries a stop request out of a signal handler: `notify` does only what a signal handler may (one
// write to a pipe), and a thread of its own runs the action for it.

#include <functional>
#include <thread>

namespace vq {

class StopRelay {
public:
    explicit StopRelay(std::function<void()> action);
    StopRelay(const StopRelay&) = delete;
    StopRelay& operator=(const StopRelay&) = delete;
    // Ends and joins the thread; an action that is running is finished first.
    ~StopRelay();

    // Async-signal-safe; preserves errno.
    void notify() noexcept;

private:
    void relay();

    int read_end_ = -1;
    int write_end_ = -1;
    std::function<void()> action_;
    std::thread thread_;
};

}  // namespace vq
