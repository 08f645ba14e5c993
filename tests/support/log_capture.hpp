#pragma once
// The default logger's lines while a capture lives, as "level: text", with every level let through.

#include <spdlog/common.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vq::testing {

class LogCapture {
public:
    explicit LogCapture(std::size_t capacity = 1024);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line kept, oldest first.
    std::vector<std::string> lines() const;
    // The texts of the lines at `level` ("trace", "debug", "info", "warning", "error").
    std::vector<std::string> lines_at(const std::string& level) const;

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
    spdlog::level::level_enum level;
};

}  // namespace vq::testing
