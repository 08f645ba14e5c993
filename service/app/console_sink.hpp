#pragma once
// The service's console: log lines for a terminal or a pipe that the program inherited, written by a
// thread of their own (line_queue.hpp), so that a console that stops taking lines holds up nothing but
// its own lines. Those it cannot keep are left out and counted; the log files keep every line.

#include "service/app/line_queue.hpp"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <mutex>

namespace vq {

// What a console that does not read may hold back: a few thousand lines.
inline constexpr std::size_t console_queue_capacity = std::size_t{1} << 20;
// How long the lines still queued when the program ends may take to go out.
inline constexpr std::chrono::milliseconds console_drain_limit{2000};

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Writes to `descriptor`, which stays open and as it is: an inherited terminal or pipe is shared with
    // the shell or the pipeline that started the program, so it is never made non-blocking. The level is
    // coloured, as spdlog's own console does, when the descriptor is a terminal that shows colours.
    // At the end, the lines still queued get `drain_limit` to go out.
    explicit ConsoleSink(int descriptor, std::chrono::milliseconds drain_limit = console_drain_limit);

private:
    void sink_it_(const spdlog::details::log_msg& message) override;
    // Each line leaves as soon as the writer gets to it: nothing is held back here.
    void flush_() override {}

    const bool colour_;
    LineQueue queue_;
};

}  // namespace vq
