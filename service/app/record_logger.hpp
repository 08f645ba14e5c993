#pragma once
// Each record of the service's log stays one record, whatever text it holds. Much of what is logged comes
// from outside: a request's names, path parameters, query and header values, a card's answers, a file's
// name or contents. A line break in such text would begin a line that reads as a record of the
// service's own, and a carriage return or a terminal's escape sequence would write over one. Every
// logger of the program is a RecordLogger: the text of each record is made safe once, before any of its
// outputs (the log files, the console, the journal) takes it, whatever the call site.

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>

namespace vq {

// What begins each further line of a record. No record's first line begins with a blank: in the log
// files and on the console a record begins with its time ("[2026-..."), the card layers' bare console
// lines with a letter or a digit, and in the journal a record is an entry of its own.
inline constexpr std::string_view further_line_mark = "    ";

// `message` as the text of one record. A line break stays, so that the service's own records of several
// lines (a stack trace, the context of a JSON error) read as they are written, and is followed by
// `further_line_mark`; line breaks at the end, which would only leave a marked empty line, are dropped.
// Every other control character shows as an escape: the C0 controls ("\r", "\t", "\x1b" ...) and DEL,
// which a terminal acts on; the C1 controls ("\u0085" ...), among them NEL, a line break to some viewers,
// and CSI, an escape sequence to some terminals; U+2028 and U+2029, line and paragraph breaks to some
// editors. So does each byte that is not part of well-formed UTF-8 ("\x9b"): a terminal that reads bytes
// as Latin-1 takes 0x80 to 0x9F for C1 controls. A backslash stays as it is: an escape only shows what
// was there, and no text, escaped or not, begins a line. Text of printable ASCII alone comes back as it is.
std::string record_text(std::string_view message);

class RecordLogger final : public spdlog::logger {
public:
    using spdlog::logger::logger;
    // With the name, outputs, levels and error handler of `other`.
    explicit RecordLogger(const spdlog::logger& other) : spdlog::logger(other) {}

    // A RecordLogger too.
    std::shared_ptr<spdlog::logger> clone(std::string logger_name) override;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
};

}  // namespace vq
