#include "service/app/journal_sink.hpp"

#include <syslog.h>

#include <systemd/sd-journal.h>

#include <array>
#include <climits>
#include <memory>
#include <utility>

namespace vq {
namespace {

// By spdlog level: trace, debug, info, warning, error, critical, off.
constexpr std::array journal_priorities{LOG_DEBUG, LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR, LOG_CRIT, LOG_INFO};

int length_of(const std::string& text) { return text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size()); }

class JournalOutput final : public LineOutput {
public:
    explicit JournalOutput(std::string identifier) : identifier_(std::move(identifier)) {}

    void write(const QueuedLine& line) override {
        const int priority = journal_priorities.at(static_cast<std::size_t>(line.level));
        // A failed send loses the line: there is no other output to say so on.
        if (line.file.empty()) {
            (sd_journal_send)("MESSAGE=%.*s", length_of(line.text), line.text.data(), "PRIORITY=%d", priority,
                              "SYSLOG_IDENTIFIER=%s", identifier_.c_str(), nullptr);
        } else {
            (sd_journal_send)("MESSAGE=%.*s", length_of(line.text), line.text.data(), "PRIORITY=%d", priority,
                              "SYSLOG_IDENTIFIER=%s", identifier_.c_str(), "CODE_FILE=%s", line.file.c_str(),
                              "CODE_LINE=%d", line.line, "CODE_FUNC=%s", line.function.c_str(), nullptr);
        }
    }

    void write_left_out(std::size_t count) override {
        (sd_journal_send)("MESSAGE=%zu log lines left out here: the journal did not take them", count,
                          "PRIORITY=%d", LOG_WARNING, "SYSLOG_IDENTIFIER=%s", identifier_.c_str(), nullptr);
    }

private:
    std::string identifier_;
};

}  // namespace

JournalSink::JournalSink(std::string identifier)
    : queue_(std::make_unique<JournalOutput>(std::move(identifier)), journal_queue_capacity, journal_drain_limit) {}

void JournalSink::sink_it_(const spdlog::details::log_msg& message) {
    QueuedLine line;
    line.level = message.level;
    line.text.assign(message.payload.data(), message.payload.size());
    if (!message.source.empty()) {
        line.file = message.source.filename;
        line.line = message.source.line;
        line.function = message.source.funcname != nullptr ? message.source.funcname : "";
    }
    queue_.push(std::move(line));
}

}  // namespace vq
