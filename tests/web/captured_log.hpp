#pragma once
// Takes the HTTP layer's log lines for a test while it lives, and puts the default handler and level
// back when it goes. It must outlive the servers that log to it.

#include "service/web/log.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::web::test {

class CapturedLog : public LogHandler {
public:
    CapturedLog();
    ~CapturedLog() override;
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    void log(std::string message, LogLevel level) override;

    bool contains(LogLevel level, std::string_view text) const;
    // The lines at `level` that hold `text`, oldest first.
    std::vector<std::string> lines_with(LogLevel level, std::string_view text) const;
    // The first line at `level` that holds `text`, once one came; empty when none came within `timeout`.
    std::string wait_for(LogLevel level, std::string_view text, std::chrono::milliseconds timeout);

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

}  // namespace vq::web::test
