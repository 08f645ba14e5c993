#include "service/app/logging.hpp"

#include "service/app/console_sink.hpp"
#include "service/app/journal_sink.hpp"
#include "service/app/record_logger.hpp"
#include "service/hal/console_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/details/fmt_helper.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace vq {
namespace {

struct LevelName {
    std::string_view name;
    spdlog::level::level_enum level;
};

constexpr std::array level_names{
    LevelName{"trace", spdlog::level::trace}, LevelName{"debug", spdlog::level::debug},
    LevelName{"info", spdlog::level::info},   LevelName{"warn", spdlog::level::warn},
    LevelName{"error", spdlog::level::err},
};

// The library opens its files with fopen, which cannot ask for close-on-exec here: the flag is set on each
// file as soon as it is open, at the start and after every rotation, so that no program started from the
// service holds the log files open.
void close_on_exec(const spdlog::filename_t&, std::FILE* file) {
    const int descriptor = ::fileno(file);
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> rotating_file(const std::filesystem::path& path) {
    spdlog::file_event_handlers events;
    events.after_open = close_on_exec;
    return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), log_file_max_size, log_files_kept,
                                                                  true, events);
}

spdlog::level::level_enum to_spdlog(web::LogLevel level) {
    switch (level) {
        case web::LogLevel::Debug: return spdlog::level::debug;
        case web::LogLevel::Info: return spdlog::level::info;
        case web::LogLevel::Warning: return spdlog::level::warn;
        case web::LogLevel::Error: return spdlog::level::err;
        case web::LogLevel::Critical: return spdlog::level::critical;
    }
    return spdlog::level::off;
}

// spdlog's own console writes in the caller's thread and waits for a console that does not read: it is
// replaced by one that never makes the caller wait, which a set-up made again keeps. A logger without
// either (a test's) is left as it is.
std::shared_ptr<ConsoleSink> never_wait_for_the_console(spdlog::logger& logger) {
    std::shared_ptr<ConsoleSink> console;
    for (auto& sink : logger.sinks()) {
        if (auto kept = std::dynamic_pointer_cast<ConsoleSink>(sink)) {
            console = std::move(kept);
        } else if (std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(sink)) {
            console = std::make_shared<ConsoleSink>(STDOUT_FILENO);
            sink = console;
        }
    }
    return console;
}

// The console's lines: those of the card layers' console-lines logger (hal/console_lines.hpp) as they
// are, every other logger's in its pattern. One sink, and so one queue, takes both, so that the card
// layers' lines keep their place among the log lines and are left out and counted as they are when the
// console does not take them.
class ConsoleFormatter final : public spdlog::formatter {
public:
    explicit ConsoleFormatter(std::unique_ptr<spdlog::formatter> log_lines) : log_lines_(std::move(log_lines)) {}

    void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& destination) override {
        if (message.logger_name != hal::console_lines_logger) return log_lines_->format(message, destination);
        spdlog::details::fmt_helper::append_string_view(message.payload, destination);
        spdlog::details::fmt_helper::append_string_view(spdlog::details::os::default_eol, destination);
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<ConsoleFormatter>(log_lines_->clone());
    }

private:
    std::unique_ptr<spdlog::formatter> log_lines_;
};

// Registers the console-lines logger on the program's console. Its lines go out at every log level:
// they are the console's own, not log lines.
std::shared_ptr<spdlog::logger> console_lines_on(const std::shared_ptr<ConsoleSink>& console) {
    console->set_formatter(std::make_unique<ConsoleFormatter>(std::make_unique<spdlog::pattern_formatter>()));
    auto lines = std::make_shared<RecordLogger>(hal::console_lines_logger, console);
    lines->set_level(spdlog::level::trace);
    spdlog::register_logger(lines);
    return lines;
}

// spdlog reports an output that fails (a full disk, a log file past the file-size limit) on standard
// error, in the caller's thread, and standard error is the console too: the report goes through the
// console's queue instead, at most once a second as spdlog's own, with the count of failures so far.
class FailedOutputReport {
public:
    explicit FailedOutputReport(std::shared_ptr<ConsoleSink> console) : console_(std::move(console)) {}

    void report(const std::string& logger_name, const std::string& failure) {
        std::lock_guard lock(mutex_);
        ++failures_;
        const auto now = std::chrono::steady_clock::now();
        if (last_report_ && now - *last_report_ < failure_report_interval) return;
        last_report_ = now;
        // Written to the console past the loggers: its text is made a record's here, as theirs is there.
        const std::string text =
            record_text(fmt::format("Failed to write a log line ({} failures so far): {}", failures_, failure));
        console_->log(spdlog::details::log_msg(logger_name, spdlog::level::err, text));
    }

private:
    static constexpr std::chrono::seconds failure_report_interval{1};

    const std::shared_ptr<ConsoleSink> console_;
    std::mutex mutex_;
    std::size_t failures_ = 0;  // guarded by mutex_, as is last_report_
    std::optional<std::chrono::steady_clock::time_point> last_report_;
};

void report_failed_outputs_on(const std::shared_ptr<FailedOutputReport>& failures, spdlog::logger& logger) {
    logger.set_error_handler(
        [failures, name = logger.name()](const std::string& failure) { failures->report(name, failure); });
}

// Writes out what the loggers' outputs hold back, at a steady pace, so that a crash loses at most the
// last interval of lines.
class PeriodicFlush {
public:
    PeriodicFlush(std::vector<std::shared_ptr<spdlog::logger>> loggers, std::chrono::milliseconds interval)
        : thread_([this, loggers = std::move(loggers), interval](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              for (;;) {
                  // Wakes early only for the stop.
                  wake_.wait_for(lock, stop, interval, [] { return false; });
                  if (stop.stop_requested()) return;
                  for (const auto& logger : loggers) logger->flush();
              }
          }) {}

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: it uses the members above
};

// The one flusher of the process. It is stopped while the loggers' outputs change, which no other
// thread may see half done.
std::optional<PeriodicFlush>& periodic_flush() {
    static std::optional<PeriodicFlush> flush;
    return flush;
}

// The access log of the latest set-up, which the adapter writes to without a look-up in spdlog's
// registry (a lock shared by every serving thread) for each record.
std::atomic<std::shared_ptr<spdlog::logger>>& crow_logger() {
    static std::atomic<std::shared_ptr<spdlog::logger>> latest;
    return latest;
}

}  // namespace

void use_record_logger_by_default() {
    const auto logger = spdlog::default_logger();
    if (std::dynamic_pointer_cast<RecordLogger>(logger)) return;
    spdlog::set_default_logger(std::make_shared<RecordLogger>(*logger));
}

LogSettings configure_logger(std::string_view level, const std::filesystem::path& log_directory, bool no_systemd) {
    use_record_logger_by_default();
    const auto logger = spdlog::default_logger();
    periodic_flush().reset();
    LogSettings settings{.level = 0, .log_directory = log_directory, .log_file_name = "velna.log"};

    for (std::size_t i = 0; i < level_names.size(); ++i) {
        if (level_names[i].name == level) {
            // Every logger that exists and every one made later.
            spdlog::set_level(level_names[i].level);
            settings.level = static_cast<std::int32_t>(i);
        }
    }

    const std::shared_ptr<ConsoleSink> console = never_wait_for_the_console(*logger);
    std::filesystem::create_directories(log_directory);
    logger->sinks().push_back(rotating_file(log_directory / settings.log_file_name));

    // Through initialize_logger, so that it takes the global level set above.
    auto crow = std::make_shared<RecordLogger>("crow", rotating_file(log_directory / "velna-crow.log"));
    spdlog::initialize_logger(crow);

    SPDLOG_LOGGER_DEBUG(logger, "Starting to log to: {}", log_directory.generic_string());

    if (!no_systemd) {
        logger->sinks().push_back(std::make_shared<JournalSink>("velna"));
    }

    // A set-up made again (in tests) registers the console-lines logger anew, on the console it keeps.
    spdlog::drop(hal::console_lines_logger);
    if (console) {
        const auto console_lines = console_lines_on(console);
        const auto failures = std::make_shared<FailedOutputReport>(console);
        report_failed_outputs_on(failures, *logger);
        report_failed_outputs_on(failures, *crow);
        report_failed_outputs_on(failures, *console_lines);
    }

    // The lines that explain a crash are the last ones: warnings and errors are written out at once,
    // everything else within the flush interval.
    logger->flush_on(spdlog::level::warn);
    crow->flush_on(spdlog::level::warn);
    periodic_flush().emplace(std::vector<std::shared_ptr<spdlog::logger>>{logger, crow}, log_flush_interval);
    crow_logger().store(crow);
    return settings;
}

void CrowLogAdapter::log(std::string message, web::LogLevel level) {
    const auto crow = crow_logger().load();
    const auto mapped = to_spdlog(level);
    // spdlog's own check would let a record at "off" through.
    if (crow && mapped != spdlog::level::off && crow->should_log(mapped)) {
        crow->log(mapped, message);
    }
}

}  // namespace vq
