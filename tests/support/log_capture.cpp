#include "tests/support/log_capture.hpp"

#include "service/base/trace_naming.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <chrono>

namespace vq::testing {
namespace {

// Naming the traces that wait takes milliseconds each; this bound only ends a wait that would hang.
constexpr auto traces_hang_guard = std::chrono::minutes(2);

// The naming thread logs each trace through the default logger once it is named, and spdlog does not
// allow the default logger to be replaced while a thread logs through it: before a capture puts its
// logger in place or takes it away, the traces given so far are logged, in the log they were given in.
void wait_until_traces_are_logged() {
    EXPECT_TRUE(wait_for_named_traces(traces_hang_guard)) << "stack traces were still being named";
}

}  // namespace

LogCapture::LogCapture(spdlog::level::level_enum level, std::size_t capacity)
    : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)),
      previous(spdlog::default_logger()),
      previous_level(spdlog::get_level()) {
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(level);
    wait_until_traces_are_logged();
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
    wait_until_traces_are_logged();
    spdlog::set_default_logger(previous);
    spdlog::set_level(previous_level);
}

std::vector<std::string> LogCapture::lines() const { return sink->last_formatted(); }

std::vector<std::string> LogCapture::lines_at(const std::string& level_name) const {
    std::vector<std::string> found;
    const std::string prefix = level_name + " ";
    for (const auto& line : lines()) {
        if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    }
    return found;
}

void LogCapture::clear() {
    // The ring buffer cannot be emptied in place; a fresh sink takes over.
    wait_until_traces_are_logged();
    auto fresh = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    fresh->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
    auto logger = std::make_shared<spdlog::logger>("capture", fresh);
    logger->set_level(spdlog::default_logger()->level());
    spdlog::set_default_logger(logger);
    sink = fresh;
}

}  // namespace vq::testing
