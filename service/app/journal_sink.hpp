#pragma once
// The service's lines in the systemd journal. The journal's socket is a datagram socket that blocks
// while journald's queue is full, as when journald is slow or stopped: the lines go out on a thread of
// their own (line_queue.hpp), so that a journal that does not take them holds up nothing but its own
// lines. Those it cannot keep are left out and counted; the log files keep every line.

#include "service/app/line_queue.hpp"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

inline constexpr std::size_t journal_queue_capacity = std::size_t{1} << 20;
inline constexpr std::chrono::milliseconds journal_drain_limit{2000};

// Sends one entry, given as its fields ("MESSAGE=...", "PRIORITY=..."), waiting for as long as the journal
// does. An entry that the journal refuses is lost: there is no other output to say so on.
using JournalSend = std::function<void(const std::vector<std::string>& fields)>;

// The system's journal (sd_journal_sendv).
void send_to_the_system_journal(const std::vector<std::string>& fields);

class JournalSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Each entry has the message, its priority, the source location and `identifier`, and goes out
    // through `send`, on the queue's writer thread. At the end, the lines still queued get `drain_limit`
    // to go out.
    explicit JournalSink(std::string identifier, JournalSend send = send_to_the_system_journal,
                         std::chrono::milliseconds drain_limit = journal_drain_limit);

private:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}

    LineQueue queue_;
};

}  // namespace vq
