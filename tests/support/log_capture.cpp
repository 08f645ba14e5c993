#include "tests/support/log_capture.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace vq::testing {

LogCapture::LogCapture(std::size_t capacity)
    : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)), level(spdlog::get_level()) {
    sink->set_pattern("%l: %v");
    spdlog::default_logger()->sinks().push_back(sink);
    spdlog::set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    spdlog::set_level(level);
}

std::vector<std::string> LogCapture::lines() const {
    auto lines = sink->last_formatted();
    for (auto& line : lines) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
}

std::vector<std::string> LogCapture::lines_at(const std::string& level_name) const {
    std::vector<std::string> found;
    const std::string prefix = level_name + ": ";
    for (const auto& line : lines()) {
        if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    }
    return found;
}

}  // namespace vq::testing
