#include "service/web/body_deadlines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vq::web {
namespace {

using namespace std::chrono_literals;
using Clock = BodyDeadlines::Clock;
using Rule = BodyDeadlines::Rule;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// The server's own settings.
constexpr BodyTimeRules server_rules{
    .idle_timeout = 30s, .transfer_timeout = 60s, .transfer_rate = 64 * KiB, .min_transfer_rate = 16 * KiB};

// A stretch of a client's sending: `bytes` at a time, each `after` the one before, `times` times (or
// until the body is whole or cut).
struct Stretch {
    Clock::duration after;
    std::size_t bytes;
    std::size_t times = SIZE_MAX;
};

struct Outcome {
    std::optional<Rule> cut;  // none: the body came whole
    Clock::duration at{};     // from the header, when cut
    std::size_t received = 0;
};

// Plays a client's sending of a body of `size` bytes against the rules on a clock of the test's own: a
// part that would arrive at or after the next deadline finds the body cut then. A client that has sent
// its last stretch waits until the rules cut it.
Outcome play(const BodyTimeRules& rules, std::size_t size, const std::vector<Stretch>& sending) {
    const Clock::time_point start{};
    BodyDeadlines deadlines(rules, start, size, size);
    Clock::time_point now = start;
    const auto cut = [&] { return Outcome{deadlines.rule(), deadlines.next() - start, deadlines.received()}; };
    for (const Stretch& stretch : sending) {
        for (std::size_t i = 0; i < stretch.times; ++i) {
            if (now + stretch.after >= deadlines.next()) {
                return cut();
            }
            now += stretch.after;
            deadlines.arrived(std::min(stretch.bytes, size - deadlines.received()), now);
            if (deadlines.received() == size) {
                return Outcome{std::nullopt, {}, size};
            }
        }
    }
    return cut();
}

// For the failures' messages.
std::string name(std::optional<Rule> cut) {
    if (!cut) {
        return "none, the body came whole";
    }
    switch (*cut) {
        case Rule::Idle:
            return "the idle cut";
        case Rule::LeastRate:
            return "the least rate";
        case Rule::TransferTime:
            return "the transfer time";
    }
    return "?";
}

struct Case {
    const char* what;
    BodyTimeRules rules;
    std::size_t size;
    std::vector<Stretch> sending;
    std::optional<Rule> cut;
    Clock::duration earliest{};  // of the cut: it comes in [earliest, earliest + 1 s)
};

TEST(BodyDeadlines, EachRuleCutsWhatItIsFor) {
    constexpr auto lenient_size = [] {
        BodyTimeRules rules = server_rules;
        rules.transfer_rate = 1;  // a transfer time of days: only the other rules count
        return rules;
    };
    constexpr auto without_least_rate = [] {
        BodyTimeRules rules = server_rules;
        rules.min_transfer_rate = 0;
        return rules;
    };
    const Case cases[] = {
        // What the bytes buy ahead of their arrival is capped at the transfer timeout: counting every
        // byte since the header, the burst alone would buy 256 s past the first 60.
        {"a burst and then a byte every 20 s", server_rules, 8 * MiB, {{0s, 4 * MiB, 1}, {20s, 1}}, Rule::LeastRate,
         60s},
        {"the transfer rate for 100 s and then a byte every 20 s", server_rules, 64 * MiB,
         {{1s, 64 * KiB, 100}, {20s, 1}}, Rule::LeastRate, 160s},
        {"a byte every 20 s from the header on", server_rules, 8 * MiB, {{20s, 1}}, Rule::LeastRate, 60s},
        {"just below the least rate, in parts 29 s apart", lenient_size(), 64 * MiB, {{29s, 29 * 15 * KiB}},
         Rule::LeastRate, 549s},
        // Kept up on the whole, however unevenly, the least rate never cuts: each pause is shorter than
        // the idle timeout and so than the transfer timeout it may fall behind by.
        {"the least rate in parts 29 s apart", lenient_size(), 16 * MiB, {{29s, 29 * 16 * KiB}}, std::nullopt},
        {"a burst and then the least rate in parts 29 s apart", lenient_size(), 16 * MiB,
         {{0s, 8 * MiB, 1}, {29s, 29 * 16 * KiB}}, std::nullopt},
        // An honest client below the transfer rate runs out of time on a large body: 8 MiB at 20 KiB/s
        // would need 410 s, its transfer time is 60 s plus 128 s.
        {"20 KiB a second", server_rules, 8 * MiB, {{1s, 20 * KiB}}, Rule::TransferTime, 188s},
        {"the transfer rate", server_rules, 8 * MiB, {{1s, 64 * KiB}}, std::nullopt},
        {"a byte every 20 s, without a least rate", without_least_rate(), 8 * MiB, {{20s, 1}}, Rule::TransferTime,
         188s},
        {"a part and then nothing", server_rules, 8 * MiB, {{1s, 100, 1}}, Rule::Idle, 31s},
        {"a burst and then nothing", server_rules, 8 * MiB, {{1s, 4 * MiB, 1}}, Rule::Idle, 31s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = play(c.rules, c.size, c.sending);
        EXPECT_EQ(name(outcome.cut), name(c.cut));
        if (c.cut && outcome.cut) {
            EXPECT_GE(outcome.at, c.earliest);
            EXPECT_LT(outcome.at, c.earliest + 1s);
        }
    }
}

// Any read counts as arriving for the idle rule, one that brings only a chunk's framing too; only the
// body's own bytes count for the least rate.
TEST(BodyDeadlines, FramingKeepsABodyFromIdlingButBuysNoTime) {
    const Clock::time_point start{};
    BodyDeadlines deadlines(server_rules, start, std::nullopt, 8 * MiB);
    deadlines.arrived(0, start + 25s);
    EXPECT_EQ(deadlines.next(), start + 55s);
    EXPECT_EQ(name(deadlines.rule()), name(Rule::Idle));
    deadlines.arrived(0, start + 50s);
    EXPECT_EQ(deadlines.next(), start + 60s);
    EXPECT_EQ(name(deadlines.rule()), name(Rule::LeastRate));
}

// Where deadlines fall together, the cut names the rule least in the client's hands: no byte moves the
// transfer time, only more of the body moves the least rate's deadline, any read the idle one.
TEST(BodyDeadlines, DeadlinesThatFallTogetherNameTheRuleNoByteMoves) {
    const Clock::time_point start{};
    BodyTimeRules patient = server_rules;
    patient.idle_timeout = 90s;
    // 1280 KiB take 20 s at the transfer rate, a transfer time of 80 s; 320 KiB buy the 20 s past the
    // transfer timeout at the least rate, so both deadlines are 80 s after the header.
    BodyDeadlines transfer_and_least_rate(patient, start, 1280 * KiB, 1280 * KiB);
    transfer_and_least_rate.arrived(320 * KiB, start + 20s);
    ASSERT_EQ(transfer_and_least_rate.next(), start + 80s);
    EXPECT_EQ(name(transfer_and_least_rate.rule()), name(Rule::TransferTime));
    EXPECT_EQ(transfer_and_least_rate.cut_text(start + 80s),
              "after 80 s and 327680 of 1310720 bytes of its body: it was not whole within its transfer time of 80 s");

    // 160 KiB buy 10 s past the transfer timeout; the last read, 40 s after the header, may idle until 70 s.
    BodyDeadlines least_rate_and_idle(server_rules, start, 8 * MiB, 8 * MiB);
    least_rate_and_idle.arrived(160 * KiB, start + 40s);
    ASSERT_EQ(least_rate_and_idle.next(), start + 70s);
    EXPECT_EQ(name(least_rate_and_idle.rule()), name(Rule::LeastRate));
}

TEST(BodyDeadlines, TheCutsTextNamesTheRuleAndWhatArrived) {
    const Clock::time_point start{};
    BodyTimeRules patient = server_rules;
    patient.idle_timeout = 90s;
    BodyDeadlines with_length(patient, start, 8 * MiB, 8 * MiB);
    with_length.arrived(4 * MiB, start + 500ms);
    EXPECT_EQ(with_length.cut_text(with_length.next()),
              "after 60.5 s and 4194304 of 8388608 bytes of its body: it fell 60 s behind the least rate of 16384 "
              "bytes a second");

    BodyDeadlines chunked(server_rules, start, std::nullopt, 8 * MiB);
    chunked.arrived(100, start + 1s);
    EXPECT_EQ(chunked.cut_text(chunked.next()), "after 31 s and 100 bytes of its body: it stopped arriving for 30 s");

    BodyDeadlines slow(server_rules, start, 8 * MiB, 8 * MiB);
    for (auto now = start + 1s; now < slow.next(); now += 1s) {
        slow.arrived(20 * KiB, now);
    }
    EXPECT_EQ(slow.cut_text(slow.next()),
              "after 188 s and 3829760 of 8388608 bytes of its body: it was not whole within its transfer time of "
              "188 s");
}

}  // namespace
}  // namespace vq::web
