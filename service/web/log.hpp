#pragma once
// The HTTP layer's own messages (server start, listen failures, one line per request and per response)
// go through one process-wide handler, so that the application decides where they end up.

#include <boost/describe/enum.hpp>

#include <string>

namespace vq::web {

enum class LogLevel { Debug, Info, Warning, Error, Critical };
BOOST_DESCRIBE_ENUM(LogLevel, Debug, Info, Warning, Error, Critical)

class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void log(std::string message, LogLevel level) = 0;
};

// Installs the handler for every server of the process; it must outlive them. nullptr restores the
// default, which writes to standard error.
void set_log_handler(LogHandler* handler);

// Messages below the level are dropped before they are formatted. The default is Info.
void set_log_level(LogLevel level);
LogLevel get_log_level();

bool log_enabled(LogLevel level);
void log(LogLevel level, std::string message);

}  // namespace vq::web
