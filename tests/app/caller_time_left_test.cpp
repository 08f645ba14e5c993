// The time a caller says it still waits: one run of decimal digits in milliseconds, read without
// overflow; anything else is refused before the request is handled, and no value gives more time than
// the caller has, less the answer's margin.

#include "service/app/caller_time_left.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace vq {
namespace {

using namespace std::chrono_literals;

web::Request with_headers(std::vector<std::pair<std::string, std::string>> headers) {
    web::Request request;
    request.headers = std::move(headers);
    return request;
}

TEST(CallerTimeLeftTest, ReadsWholeMillisecondsAndTakesHugeValuesAsTheLongest) {
    EXPECT_EQ(caller_time_left(with_headers({{"Host", "localhost"}})), std::nullopt);
    for (const auto& [text, expected] : {std::pair<std::string, std::chrono::milliseconds>{"0", 0ms},
                                         {"329987", 329987ms},
                                         {"0042", 42ms},
                                         {"2147483648", longest_time_left},
                                         {"2147483649", longest_time_left},
                                         {"99999999999999999999999999999999", longest_time_left}}) {
        EXPECT_EQ(caller_time_left(with_headers({{"velna-time-left-ms", text}})), expected) << text;
    }
}

TEST(CallerTimeLeftTest, RefusesAnythingButOneRunOfDigits) {
    for (const std::string text : {"", "-1", "+1", "1.5", "1e3", "0x10", "12ms", "1 2", "1,2", " 12", "١٢"}) {
        EXPECT_THROW(caller_time_left(with_headers({{"Velna-Time-Left-Ms", text}})), InvalidTimeLeftError) << text;
    }
    EXPECT_THROW(caller_time_left(with_headers({{"Velna-Time-Left-Ms", "5000"}, {"VELNA-TIME-LEFT-MS", "5000"}})),
                 InvalidTimeLeftError);
    const InvalidTimeLeftError error("x");
    EXPECT_EQ(error.get_status(), 400);
}

TEST(CallerTimeLeftTest, TheLimitKeepsTheAnswersMarginAndNeverPrecedesTheArrival) {
    const std::chrono::steady_clock::time_point arrival{std::chrono::hours(1)};
    EXPECT_EQ(caller_limit(arrival, answer_margin + 25s), arrival + 25s);
    EXPECT_EQ(caller_limit(arrival, answer_margin), arrival);
    EXPECT_EQ(caller_limit(arrival, 1ms), arrival);
    EXPECT_EQ(caller_limit(arrival, longest_time_left), arrival + longest_time_left - answer_margin);
}

}  // namespace
}  // namespace vq
