#pragma once
// The default logger's lines while a capture lives, as "level: text", with the level lowered to trace
// so that every line the code under test writes is seen.

#include <spdlog/common.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <vector>

namespace vq::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // The texts of the lines at `level` ("trace", "debug", "info", "warning", "error"), in order.
    std::vector<std::string> at(const std::string& level) const;

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
    spdlog::level::level_enum level;
};

}  // namespace vq::testing
