#include "service/api/json/error_context.hpp"

#include "service/api/json/utf8.hpp"
#include "service/base/enum_names.hpp"

#include <algorithm>

namespace vq::json {
namespace {

// Long lines (a compact body is one line) are shown as this many characters around the error.
constexpr std::size_t context_width = 64;
constexpr std::size_t context_lead = 32;

// Moves a cut point back onto the start of the character it falls in, no further than `floor`, so that
// the context never splits a multi-byte character. A run of stray continuation bytes (ill-formed text)
// moves it back by three at most, the most any well-formed character needs.
std::size_t character_start(std::string_view body, std::size_t at, std::size_t floor) {
    for (int step = 0; step < 3 && at > floor && at < body.size() && is_utf8_continuation(body[at]); ++step) {
        --at;
    }
    return at;
}

void append_message(std::string& text, const ErrorContext& error) {
    if (!error.message.empty()) {
        text += ' ';
        text += error.message;
    }
}

}  // namespace

std::string_view error_name(ErrorCode code) noexcept { return enum_name(code); }

std::string format_error(const ErrorContext& error, std::string_view body) {
    const std::size_t offset = error.offset;
    std::size_t line_start = 0;
    std::size_t line_end = 0;
    if (offset < body.size()) {
        if (offset > 0) {
            const std::size_t previous_break = body.rfind('\n', offset - 1);
            if (previous_break != std::string_view::npos) line_start = previous_break + 1;
        }
        line_end = std::min(body.find('\n', offset), body.size());
    }

    std::string text;
    if (offset >= body.size() || line_end == line_start) {
        text = "index " + std::to_string(offset) + ": ";
        text += error_name(error.code);
        append_message(text, error);
        return text;
    }

    const std::size_t line = 1 + static_cast<std::size_t>(std::count(body.begin(), body.begin() + offset, '\n'));
    const std::size_t column = offset - line_start + 1;
    std::size_t context_begin = line_start;
    std::size_t context_end = line_end;
    std::size_t cut_front = 0;
    bool cut_back = false;
    if (line_end - line_start > context_width) {
        if (column <= context_lead) {
            context_end = character_start(body, line_start + context_width, line_start);
        } else {
            // From `context_lead` characters before the error (column - 1 of them precede it).
            context_begin = character_start(body, line_start + (column - 1) - context_lead, line_start);
            cut_front = context_begin - line_start;
            if (context_end - context_begin > context_width) {
                context_end = character_start(body, context_begin + context_width, context_begin);
                cut_back = true;
            }
        }
    }
    std::string context(body.substr(context_begin, context_end - context_begin));
    std::replace(context.begin(), context.end(), '\t', ' ');

    text = std::to_string(line) + ':' + std::to_string(column) + ": ";
    text += error_name(error.code);
    text += '\n';
    text += cut_front > 0 ? "..." : "   ";
    text += context;
    if (cut_back) text += "...";
    text += "\n   ";
    text.append(column - 1 - cut_front, ' ');
    text += '^';
    append_message(text, error);
    return text;
}

std::string format_error(const ErrorContext& error) {
    std::string text(error_name(error.code));
    append_message(text, error);
    return text;
}

}  // namespace vq::json
