#include "service/web/body_deadlines.hpp"

#include <algorithm>
#include <string>

namespace vq::web {
namespace {

using Clock = BodyDeadlines::Clock;

// Bounds what a rate adds, so that a deadline for an unlimited body stays representable.
constexpr auto longest_transfer = std::chrono::hours(24);

}  // namespace

std::string seconds_text(Clock::duration duration) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    std::string text = std::to_string(milliseconds / 1000);
    if (const auto fraction = milliseconds % 1000; fraction != 0) {
        std::string digits = std::to_string(fraction);
        digits.insert(0, 3 - digits.size(), '0');
        text += "." + digits.substr(0, digits.find_last_not_of('0') + 1);
    }
    return text + " s";
}

Clock::duration time_at_rate(std::size_t bytes, std::size_t rate) {
    using Seconds = std::chrono::duration<double>;
    const double per_second = static_cast<double>(std::max<std::size_t>(rate, 1));
    const Seconds at_rate = std::min(Seconds(static_cast<double>(bytes) / per_second), Seconds(longest_transfer));
    return std::chrono::duration_cast<Clock::duration>(at_rate);
}

Clock::duration transfer_time(const BodyTimeRules& rules, std::size_t bytes) {
    return rules.transfer_timeout + time_at_rate(bytes, rules.transfer_rate);
}

BodyDeadlines::BodyDeadlines(const BodyTimeRules& rules, Clock::time_point start, std::optional<std::size_t> length,
                             std::size_t size)
    : rules_(rules),
      start_(start),
      length_(length),
      // Set once: however steadily the body trickles in, it must be whole by then.
      whole_by_(start + transfer_time(rules, size)),
      last_arrival_(start),
      credit_from_(start + rules.transfer_timeout) {}

void BodyDeadlines::arrived(std::size_t bytes, Clock::time_point now) {
    received_ += bytes;
    last_arrival_ = now;
    if (rules_.min_transfer_rate == 0) {
        return;
    }
    credit_bytes_ += bytes;
    // What the bytes buy ahead of now is capped at the transfer timeout: a burst does not pay for a
    // trickle that follows it for longer than that.
    if (const auto cap = now + rules_.transfer_timeout; paid_until() > cap) {
        credit_from_ = cap;
        credit_bytes_ = 0;
    }
}

Clock::time_point BodyDeadlines::paid_until() const {
    if (rules_.min_transfer_rate == 0) {
        return Clock::time_point::max();
    }
    return credit_from_ + time_at_rate(credit_bytes_, rules_.min_transfer_rate);
}

Clock::time_point BodyDeadlines::next() const {
    return std::min({whole_by_, paid_until(), last_arrival_ + rules_.idle_timeout});
}

// When deadlines fall together, the rule named is the one least in the client's hands: no byte moves
// the transfer time, only more of the body moves the least rate's deadline, any byte the idle one.
BodyDeadlines::Rule BodyDeadlines::rule() const {
    const auto deadline = next();
    if (deadline == whole_by_) {
        return Rule::TransferTime;
    }
    if (deadline == paid_until()) {
        return Rule::LeastRate;
    }
    return Rule::Idle;
}

std::string BodyDeadlines::cut_text(Clock::time_point now) const {
    std::string reason;
    switch (rule()) {
        case Rule::TransferTime:
            reason = "it was not whole within its transfer time of " + seconds_text(whole_by_ - start_);
            break;
        case Rule::LeastRate:
            reason = "it fell " + seconds_text(rules_.transfer_timeout) + " behind the least rate of " +
                     std::to_string(rules_.min_transfer_rate) + " bytes a second";
            break;
        case Rule::Idle:
            reason = "it stopped arriving for " + seconds_text(rules_.idle_timeout);
            break;
    }
    std::string bytes = std::to_string(received_);
    if (length_) {
        bytes += " of " + std::to_string(*length_);
    }
    return "after " + seconds_text(now - start_) + " and " + bytes + " bytes of its body: " + reason;
}

}  // namespace vq::web
