#include "service/app/line_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace vq {

struct LineQueue::State {
    struct Entry {
        std::size_t left_out_before = 0;
        // None for the count of lines left out after the last line that was queued, said at the end.
        std::optional<QueuedLine> line;
        std::size_t bytes = 0;
    };

    State(std::unique_ptr<LineOutput> out, std::size_t bytes) : output(std::move(out)), capacity(bytes) {}

    const std::unique_ptr<LineOutput> output;
    const std::size_t capacity;

    std::mutex mutex;
    std::condition_variable wake_writer;
    std::condition_variable drained;
    // Guarded by `mutex`.
    std::deque<Entry> entries;
    std::size_t queued_bytes = 0;
    std::size_t left_out = 0;  // since the last line that was queued
    bool writing = false;
    bool closing = false;
};

LineQueue::LineQueue(std::unique_ptr<LineOutput> output, std::size_t capacity, std::chrono::milliseconds drain_limit)
    : state_(std::make_shared<State>(std::move(output), capacity)), drain_limit_(drain_limit) {
    // The thread shares the state, so that a writer left blocked at the end still has all it uses.
    std::thread([state = state_] { write_until_closed(*state); }).detach();
}

LineQueue::~LineQueue() {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.left_out > 0) {
        state.entries.push_back(State::Entry{.left_out_before = std::exchange(state.left_out, 0), .line = std::nullopt, .bytes = 0});
    }
    state.closing = true;
    state.wake_writer.notify_one();
    // Once everything is out the writer ends by itself; otherwise it stays with its output.
    state.drained.wait_for(lock, drain_limit_, [&state] { return state.entries.empty() && !state.writing; });
}

void LineQueue::push(QueuedLine line) {
    const std::size_t bytes = line.text.size() + line.file.size() + line.function.size();
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    if (!state.entries.empty() && state.queued_bytes + bytes > state.capacity) {
        ++state.left_out;
        return;
    }
    state.queued_bytes += bytes;
    state.entries.push_back(
        State::Entry{.left_out_before = std::exchange(state.left_out, 0), .line = std::move(line), .bytes = bytes});
    state.wake_writer.notify_one();
}

void LineQueue::write_until_closed(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.wake_writer.wait(lock, [&state] { return state.closing || !state.entries.empty(); });
        if (state.entries.empty()) return;
        State::Entry entry = std::move(state.entries.front());
        state.entries.pop_front();
        state.queued_bytes -= entry.bytes;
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
