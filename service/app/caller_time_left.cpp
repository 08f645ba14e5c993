#include "service/app/caller_time_left.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace vq {

std::optional<std::chrono::milliseconds> caller_time_left(const web::Request& request) {
    std::optional<std::string_view> value;
    for (const auto& [name, text] : request.headers) {
        if (!web::iequals(name, time_left_header)) continue;
        // Two values leave it open which one the caller meant.
        if (value) throw InvalidTimeLeftError(fmt::format("{} is given more than once", time_left_header));
        value = text;
    }
    if (!value) return std::nullopt;
    if (value->empty() || !std::ranges::all_of(*value, [](char c) { return c >= '0' && c <= '9'; })) {
        throw InvalidTimeLeftError(
            fmt::format("{} must be a whole number of milliseconds, got \"{}\"", time_left_header, *value));
    }
    // Digit by digit, stopping at the longest: any number of digits is read without overflow.
    std::chrono::milliseconds::rep milliseconds = 0;
    for (const char digit : *value) {
        milliseconds = std::min(milliseconds * 10 + (digit - '0'), longest_time_left.count());
    }
    return std::chrono::milliseconds(milliseconds);
}

std::chrono::steady_clock::time_point caller_limit(std::chrono::steady_clock::time_point arrival,
                                                   std::chrono::milliseconds time_left) {
    return arrival + std::max(time_left - answer_margin, std::chrono::milliseconds::zero());
}

}  // namespace vq
