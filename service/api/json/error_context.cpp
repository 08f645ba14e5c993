#include "service/api/json/error_context.hpp"

#include "service/enum_names.hpp"

#include <algorithm>

namespace vq::json {
namespace {

// Long lines (a compact body is one line) are shown as this many characters around the error.
constexpr std::size_t context_width = 64;
constexpr std::size_t context_lead = 32;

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
            context_end = line_start + context_width;
        } else {
            cut_front = column - context_lead;
            context_begin = line_start + cut_front;
            if (context_end - context_begin > context_width) {
                context_end = context_begin + context_width;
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
