#pragma once
// Lines for an output that may stop taking them: a console whose reader does not read (a terminal held
// with Ctrl-S, a pager that waits, a stopped `tee`) or a journal that is slow. Whoever logs puts its line
// in a bounded queue and goes on at once; one writer thread of the queue's own writes the lines out and
// alone waits for the output, for as long as the output makes it wait. When the queue is full a line is
// left out and counted, and the output is told the count just before the next line that reaches it.

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace vq {

// One line, owned, with what its output needs to write it later.
struct QueuedLine {
    spdlog::level::level_enum level = spdlog::level::info;
    std::string text;
    // Where the line was logged, for outputs that keep it apart from the text; `file` is empty when the
    // line has no source location.
    std::string file;
    int line = 0;
    std::string function;
};

// Where the writer thread puts the lines. Called on that thread only.
class LineOutput {
public:
    virtual ~LineOutput() = default;
    // Writes the line, waiting for as long as the output does; a line that the output refuses is lost.
    virtual void write(const QueuedLine& line) = 0;
    // Says that `count` lines were left out at this point.
    virtual void write_left_out(std::size_t count) = 0;
};

class LineQueue {
public:
    // Holds lines that take at most `capacity` bytes of memory in all, each counted with its entry in the
    // queue (and always the one line that comes to an empty queue, however long), and at its end gives
    // the lines still queued up to `drain_limit` to go out.
    LineQueue(std::unique_ptr<LineOutput> output, std::size_t capacity, std::chrono::milliseconds drain_limit);
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;
    // Waits at most the drain limit. A writer still held by its output then is left to the end of the
    // process, with what it uses: nothing that ends the process waits for it.
    ~LineQueue();

    // Never waits for the output.
    void push(QueuedLine line);

    // What a line counts against the capacity while it is queued.
    static std::size_t cost_of(const QueuedLine& line);

private:
    struct State;
    static void write_until_closed(State& state);

    std::shared_ptr<State> state_;
    std::chrono::milliseconds drain_limit_;
};

}  // namespace vq
