#pragma once
// The service's lines in the systemd journal. The journal's socket is a datagram socket that blocks
// while journald's queue is full, as when journald is slow or stopped: the lines go out on a thread of
// their own (line_queue.hpp), so that a journal that does not take them holds up nothing but its own
// lines. Those it cannot keep are left out and counted; the log files keep every line.

#include "service/app/line_queue.hpp"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace vq {

inline constexpr std::size_t journal_queue_capacity = std::size_t{1} << 20;
inline constexpr std::chrono::milliseconds journal_drain_limit{2000};

class JournalSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Each entry has the message, its priority, the source location and `identifier`.
    explicit JournalSink(std::string identifier);

private:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}

    LineQueue queue_;
};

}  // namespace vq
