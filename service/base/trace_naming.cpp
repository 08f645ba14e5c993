#include "service/base/trace_naming.hpp"

#include "service/base/error.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace vq {
namespace {

class TraceNamer {
public:
    TraceNamer() : thread_([this](std::stop_token stop) { run(stop); }) {}
    // At the exit the thread names what still waits, then ends. What the functions handed in use (the
    // log) was made before the first trace came, so it is destroyed after this.
    ~TraceNamer() {
        thread_.request_stop();
        thread_.join();
    }
    TraceNamer(const TraceNamer&) = delete;
    TraceNamer& operator=(const TraceNamer&) = delete;

    void add(boost::stacktrace::stacktrace trace, std::function<void(const std::string&)> then) {
        {
            std::lock_guard lock(mutex_);
            if (waiting_.size() < most_traces_waiting) {
                waiting_.push_back(Entry{std::move(trace), std::move(then)});
                ++unfinished_;
                added_.notify_one();
                return;
            }
        }
        hand_on(then, "(left out: " + std::to_string(most_traces_waiting) + " traces are waiting to be named)");
    }

    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return finished_.wait_for(lock, timeout, [this] { return unfinished_ == 0; });
    }

private:
    struct Entry {
        boost::stacktrace::stacktrace trace;
        std::function<void(const std::string&)> then;
    };

    static void hand_on(const std::function<void(const std::string&)>& then, const std::string& text) {
        try {
            then(text);
        } catch (...) {
            // The trace only explains an error that has been reported already.
        }
    }

    void run(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        // A stop ends the wait; what still waits is named before the thread ends.
        while (added_.wait(lock, stop, [this] { return !waiting_.empty(); })) {
            Entry entry = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            try {
                hand_on(entry.then, to_string(entry.trace));
            } catch (...) {
                hand_on(entry.then, "(not named: out of memory)");
            }
            entry = Entry{};
            lock.lock();
            if (--unfinished_ == 0) finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable_any added_;
    std::condition_variable finished_;
    std::deque<Entry> waiting_;
    std::size_t unfinished_ = 0;  // waiting or being named
    std::jthread thread_;         // last: it uses the members above
};

// Set once the naming thread runs: until a first trace is given, a wait has nothing to wait for and
// starts no thread (a process that forks later stays single-threaded).
std::atomic<bool> namer_started{false};

TraceNamer& trace_namer() {
    static TraceNamer namer;
    namer_started.store(true, std::memory_order_release);
    return namer;
}

}  // namespace

void name_in_background(boost::stacktrace::stacktrace trace, std::function<void(const std::string&)> then) {
    trace_namer().add(std::move(trace), std::move(then));
}

bool wait_for_named_traces(std::chrono::milliseconds timeout) {
    return !namer_started.load(std::memory_order_acquire) || trace_namer().wait(timeout);
}

}  // namespace vq
