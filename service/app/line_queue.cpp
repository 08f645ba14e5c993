#include "service/app/line_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace vq {
namespace {

// What the allocator takes beyond the bytes asked for: glibc's chunk header and its rounding to 16.
constexpr std::size_t allocation_overhead = 16;

// The bytes a string holds outside its object: none while its text fits in the object itself.
std::size_t held_outside(const std::string& text) {
    static const std::size_t held_inside = std::string().capacity();
    return text.capacity() > held_inside ? text.capacity() + 1 + allocation_overhead : 0;
}

}  // namespace

struct LineQueue::State {
    struct Entry {
        std::size_t left_out_before = 0;
        // None for the count of lines left out after the last line that was queued, said at the end.
        std::optional<QueuedLine> line;
        std::size_t cost = 0;
    };

    State(std::unique_ptr<LineOutput> out, std::size_t bytes) : output(std::move(out)), capacity(bytes) {}

    const std::unique_ptr<LineOutput> output;
    const std::size_t capacity;

    std::mutex mutex;
    std::condition_variable wake_writer;
    std::condition_variable drained;
    // Guarded by `mutex`.
    std::deque<Entry> entries;
    std::size_t queued_cost = 0;
    std::size_t left_out = 0;  // since the last line that was queued
    bool writing = false;
    bool closing = false;
};

// What a queued line holds in memory: its entry, with the allocator's header of the queue's block that
// holds it (std::deque packs a few entries a block: counted whole for each, an upper bound), and what its
// strings hold outside their objects: so that lines of a few bytes, or of none, hold no more than the
// capacity either.
std::size_t LineQueue::cost_of(const QueuedLine& line) {
    return sizeof(State::Entry) + allocation_overhead + held_outside(line.text) + held_outside(line.file) +
           held_outside(line.function);
}

LineQueue::LineQueue(std::unique_ptr<LineOutput> output, std::size_t capacity, std::chrono::milliseconds drain_limit)
    : state_(std::make_shared<State>(std::move(output), capacity)), drain_limit_(drain_limit) {
    // The thread shares the state, so that a writer left blocked at the end still has all it uses.
    std::thread([state = state_] { write_until_closed(*state); }).detach();
}

LineQueue::~LineQueue() {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.left_out > 0) {
        state.entries.push_back(State::Entry{.left_out_before = std::exchange(state.left_out, 0), .line = std::nullopt, .cost = 0});
    }
    state.closing = true;
    state.wake_writer.notify_one();
    // Once everything is out the writer ends by itself; otherwise it stays with its output.
    state.drained.wait_for(lock, drain_limit_, [&state] { return state.entries.empty() && !state.writing; });
}

void LineQueue::push(QueuedLine line) {
    const std::size_t cost = cost_of(line);
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    // A line longer than the capacity (a large stack trace) still goes out when it comes to an empty
    // queue; it cannot be followed by another such line before the writer takes it.
    if (!state.entries.empty() && state.queued_cost + cost > state.capacity) {
        ++state.left_out;
        return;
    }
    state.queued_cost += cost;
    state.entries.push_back(
        State::Entry{.left_out_before = std::exchange(state.left_out, 0), .line = std::move(line), .cost = cost});
    state.wake_writer.notify_one();
}

void LineQueue::write_until_closed(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.wake_writer.wait(lock, [&state] { return state.closing || !state.entries.empty(); });
        if (state.entries.empty()) return;
        State::Entry entry = std::move(state.entries.front());
        state.entries.pop_front();
        state.queued_cost -= entry.cost;
        state.writing = true;
        lock.unlock();
        try {
            if (entry.left_out_before > 0) state.output->write_left_out(entry.left_out_before);
            if (entry.line) state.output->write(*entry.line);
        } catch (...) {
            // The line is lost, as one that the output refuses; the next one may go out.
        }
        lock.lock();
        state.writing = false;
        if (state.entries.empty()) state.drained.notify_all();
    }
}

}  // namespace vq
