#pragma once
// The service's logging: the default logger (console, "velna.log", the journal) and the "crow" logger
// that takes the HTTP layer's own messages into "velna-crow.log".

#include "service/logs/log_settings.hpp"
#include "service/web/log.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vq {

inline constexpr std::size_t log_file_max_size = 0x100000;
inline constexpr std::size_t log_files_kept = 3;
// Lines below warning level reach the files at least this often; warnings and errors at once.
inline constexpr std::chrono::milliseconds log_flush_interval{1000};

// Makes the default logger a RecordLogger (record_logger.hpp) with the outputs, levels and error handler it
// has, unless it is one already. The program calls it first, before any thread of its own logs: spdlog does
// not allow the default logger to be replaced while a thread logs through it.
void use_record_logger_by_default();

// Makes the default logger a RecordLogger as above, sets the global level from its name ("trace",
// "debug", "info", "warn", "error"; any other name changes nothing), creates the log directory, gives the
// default logger a rotating "velna.log" and, unless `no_systemd`, the journal (identifier "velna"), and
// registers the "crow" logger, a RecordLogger too, with a rotating "velna-crow.log". Both files rotate at
// every start. Both loggers write warnings and errors out at once and everything else within
// `log_flush_interval`. The console and the journal never hold up the caller (console_sink.hpp,
// journal_sink.hpp): lines they do not take are left out of them, and the files keep every line. Throws
// when the directory or a file cannot be made.
LogSettings configure_logger(std::string_view level, const std::filesystem::path& log_directory, bool no_systemd);

// Hands the HTTP layer's messages to the "crow" logger, without a source location.
class CrowLogAdapter final : public web::LogHandler {
public:
    void log(std::string message, web::LogLevel level) override;
};

}  // namespace vq
