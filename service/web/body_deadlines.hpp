#pragma once
// The time rules of one request body as it arrives, on times that the caller reads from its clock, so
// that what each rule allows can be worked out without a socket or a wait. Three rules bound how long
// a body holds its connection and its share of the memory for bodies:
// - idle: the body may stop arriving for at most the idle timeout at a time;
// - transfer time: it must be whole within the transfer timeout plus its size at the transfer rate;
// - least rate: the body has the transfer timeout from its header, and each byte buys more time at the
//   least rate, but never more than the transfer timeout ahead of the moment it arrives; the body is
//   cut when the time bought runs out. What counts is that time, not the average rate since the
//   header: a body that sent much at once and then trickles falls behind within a transfer timeout of
//   the trickle's start, however much it sent before. One that brings the least rate's bytes in every
//   second from its header on never falls behind.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace vq::web {

struct BodyTimeRules {
    std::chrono::steady_clock::duration idle_timeout;      // between any two arrivals
    std::chrono::steady_clock::duration transfer_timeout;  // every body's own time, and the most a burst buys ahead
    std::size_t transfer_rate;                             // bytes a second: the size's part of the transfer time
    std::size_t min_transfer_rate;                         // bytes a second; 0 asks for no least rate
};

// A duration for the log, to the millisecond: "30 s", "0.25 s".
std::string seconds_text(std::chrono::steady_clock::duration duration);

// The time `bytes` take at `rate` bytes a second (at least 1), bounded so that it stays representable.
std::chrono::steady_clock::duration time_at_rate(std::size_t bytes, std::size_t rate);

// The transfer timeout plus `bytes` at the transfer rate: how long a body, or an answer, of that size
// may take to go across.
std::chrono::steady_clock::duration transfer_time(const BodyTimeRules& rules, std::size_t bytes);

class BodyDeadlines {
public:
    using Clock = std::chrono::steady_clock;

    enum class Rule { Idle, LeastRate, TransferTime };

    // A body whose header ended at `start`: `length` is its declared length, when it has one; `size`
    // what its transfer time counts (the length, or the largest body the route takes).
    BodyDeadlines(const BodyTimeRules& rules, Clock::time_point start, std::optional<std::size_t> length,
                  std::size_t size);

    // Bytes of the body read at `now`; 0 for a read that brought only framing (a chunk header), which
    // shows the client is still sending all the same.
    void arrived(std::size_t bytes, Clock::time_point now);

    // The body is cut at this time unless more of it arrives first.
    Clock::time_point next() const;
    // The rule whose deadline `next()` is.
    Rule rule() const;
    // For the warning logged at a cut at `now`: "after 61.5 s and 4194304 of 8388608 bytes of its body:
    // it fell 60 s behind the least rate of 16384 bytes a second".
    std::string cut_text(Clock::time_point now) const;

    std::size_t received() const { return received_; }

private:
    Clock::time_point paid_until() const;

    BodyTimeRules rules_;
    Clock::time_point start_;
    std::optional<std::size_t> length_;
    Clock::time_point whole_by_;
    Clock::time_point last_arrival_;
    std::size_t received_ = 0;
    // The least rate's deadline is `credit_from_` plus `credit_bytes_` at the rate: kept as bytes rather
    // than added up as times, so that many small reads lose nothing to rounding.
    Clock::time_point credit_from_;
    std::size_t credit_bytes_ = 0;
};

}  // namespace vq::web
