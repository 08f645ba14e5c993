#pragma once
// Puts a default logger in place that keeps its lines for the test to read ("<level> <message>"), and
// puts the previous one back when it goes away. The stack traces that the naming thread logs later (see
// service/base/trace_naming.hpp) are in the log that was in place when they were given: a capture's
// start, its end and a clear wait until the traces given before are logged.

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vq::testing {

class LogCapture {
public:
    // Descriptor images log at trace level, thousands at a time; most tests do not want them.
    // Keeps the last `capacity` lines.
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug, std::size_t capacity = 4096);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Oldest first, e.g. "error Duplicate stream registration: a".
    std::vector<std::string> lines() const;
    // The texts of the lines at one level ("trace", "debug", "info", "warning", "error"), oldest first.
    std::vector<std::string> lines_at(const std::string& level_name) const;
    void clear();

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
    std::shared_ptr<spdlog::logger> previous;
    spdlog::level::level_enum previous_level;
};

}  // namespace vq::testing
