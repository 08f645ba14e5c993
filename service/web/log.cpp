/*
 * Drops messages below a process-wide level and passes the rest to one process-wide handler. Both
 * settings are atomics, so they can change while other threads log. The handler is borrowed, not
 * owned, and may be called by several threads at once.
 */
#include "service/web/log.hpp"

#include "service/base/enum_names.hpp"

#include <atomic>
#include <cstdio>
#include <utility>

namespace vq::web {
namespace {

class StandardErrorHandler final : public LogHandler {
public:
    void log(std::string message, LogLevel level) override {
        const auto name = enum_name(level);
        std::fprintf(stderr, "[web] %.*s: %s\n", static_cast<int>(name.size()), name.data(), message.c_str());
    }
};

StandardErrorHandler standard_error_handler;
std::atomic<LogHandler*> current_handler{&standard_error_handler};
std::atomic<LogLevel> current_level{LogLevel::Info};

}  // namespace

void set_log_handler(LogHandler* handler) {
    // Null is replaced here, so log can use the pointer unchecked.
    current_handler.store(handler != nullptr ? handler : &standard_error_handler);
}

void set_log_level(LogLevel level) { current_level.store(level); }

LogLevel get_log_level() { return current_level.load(); }

bool log_enabled(LogLevel level) { return level >= current_level.load(std::memory_order_relaxed); }

void log(LogLevel level, std::string message) {
    if (log_enabled(level)) {
        current_handler.load()->log(std::move(message), level);
    }
}

}  // namespace vq::web
