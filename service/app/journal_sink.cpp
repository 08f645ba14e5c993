/*
 * Copies each log message on the logging thread and turns it into journal fields later, on the
 * queue's writer thread. The sink only fills a QueuedLine and pushes it; JournalOutput builds the
 * "NAME=value" strings and hands them to the send function, so any blocking there stays off the
 * caller.
 */
#include "service/app/journal_sink.hpp"

#include <sys/uio.h>
#include <syslog.h>

#include <systemd/sd-journal.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vq {
namespace {

// By spdlog level: trace, debug, info, warning, error, critical, off.
constexpr std::array journal_priorities{LOG_DEBUG, LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR, LOG_CRIT, LOG_INFO};

class JournalOutput final : public LineOutput {
public:
    JournalOutput(std::string identifier, JournalSend send)
        : identifier_field_("SYSLOG_IDENTIFIER=" + identifier), send_(std::move(send)) {}

    void write(const QueuedLine& line) override {
        // The table is indexed by the level's number, so its order must follow spdlog's enum: warn
        // is 3, which picks LOG_WARNING (4) and gives "PRIORITY=4".
        const int priority = journal_priorities.at(static_cast<std::size_t>(line.level));
        std::vector<std::string> fields{"MESSAGE=" + line.text, "PRIORITY=" + std::to_string(priority),
                                        identifier_field_};
        if (!line.file.empty()) {
            fields.push_back("CODE_FILE=" + line.file);
            fields.push_back("CODE_LINE=" + std::to_string(line.line));
            fields.push_back("CODE_FUNC=" + line.function);
        }
        send_(fields);
    }

    void write_left_out(std::size_t count) override {
        send_({"MESSAGE=" + std::to_string(count) + " log lines left out here: the journal did not take them",
               "PRIORITY=" + std::to_string(LOG_WARNING), identifier_field_});
    }

private:
    const std::string identifier_field_;
    const JournalSend send_;
};

}  // namespace

void send_to_the_system_journal(const std::vector<std::string>& fields) {
    // The parts point into the strings of `fields`, which must stay unchanged until the send
    // returns. Lengths are explicit, so a message with line breaks goes out whole.
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const std::string& field : fields) {
        // The library only reads the fields.
        parts.push_back(iovec{.iov_base = const_cast<char*>(field.data()), .iov_len = field.size()});
    }
    (sd_journal_sendv)(parts.data(), static_cast<int>(parts.size()));
}

JournalSink::JournalSink(std::string identifier, JournalSend send, std::chrono::milliseconds drain_limit)
    : queue_(std::make_unique<JournalOutput>(std::move(identifier), std::move(send)), journal_queue_capacity,
             drain_limit) {}

void JournalSink::sink_it_(const spdlog::details::log_msg& message) {
    QueuedLine line;
    line.level = message.level;
    // The bare payload, not the formatter's pattern, since level and location travel as fields of
    // their own. It is copied because the message's view need not outlive this call.
    line.text.assign(message.payload.data(), message.payload.size());
    if (!message.source.empty()) {
        line.file = message.source.filename;
        line.line = message.source.line;
        // A std::string cannot be assigned from a null pointer.
        line.function = message.source.funcname != nullptr ? message.source.funcname : "";
    }
    queue_.push(std::move(line));
}

}  // namespace vq
