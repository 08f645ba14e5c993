#include "tests/support/log_capture.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

namespace vq::testing {

LogCapture::LogCapture(spdlog::level::level_enum level, std::size_t capacity)
    : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)),
      previous(spdlog::default_logger()),
      previous_level(spdlog::get_level()) {
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(level);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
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
    auto fresh = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    fresh->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
    auto logger = std::make_shared<spdlog::logger>("capture", fresh);
    logger->set_level(spdlog::default_logger()->level());
    spdlog::set_default_logger(logger);
    sink = fresh;
}

}  // namespace vq::testing
