/*
 * Rewrites the payload of a log record before the outputs receive it. The override of `sink_it_`
 * tests the payload first: printable ASCII goes to the base logger untouched, while other text
 * goes through `record_text`, and a copied message carrying the result is sent on. `record_text`
 * walks the bytes once, and at each position keeps, marks or escapes what it finds. `clone` keeps
 * this behaviour in loggers derived from an existing one.
 */
#include "service/app/record_logger.hpp"

#include "service/api/json/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

namespace vq {
namespace {

constexpr unsigned char first_printable = 0x20;
constexpr unsigned char delete_character = 0x7f;

bool is_printable_ascii(char character) {
    const auto byte = static_cast<unsigned char>(character);
    return byte >= first_printable && byte < delete_character;
}

// The code point of a well-formed sequence of two or three bytes.
char32_t code_point(std::string_view sequence) {
    const auto byte = [&](std::size_t at) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[at])); };
    // The bytes C2 85 give (0x02 << 6) | 0x05 = 0x85, and E2 80 A8 give 0x2000 | 0 | 0x28 =
    // 0x2028.
    if (sequence.size() == 2) return ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    return ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
}

// The C1 controls and the line and paragraph separators, which are well-formed characters.
bool is_control(std::string_view sequence) {
    // Four-byte sequences start at U+10000, above every point tested here, and `code_point`
    // handles only two or three bytes.
    if (sequence.size() > 3) return false;
    const char32_t point = code_point(sequence);
    return (point >= 0x80 && point <= 0x9f) || point == 0x2028 || point == 0x2029;
}

void append_escaped(std::string& text, char character) {
    switch (character) {
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        default: fmt::format_to(std::back_inserter(text), "\\x{:02x}", static_cast<unsigned char>(character));
    }
}

}  // namespace

std::string record_text(std::string_view message) {
    // An empty message passes this test too and comes back empty.
    if (std::ranges::all_of(message, is_printable_ascii)) return std::string(message);
    while (message.ends_with('\n')) message.remove_suffix(1);
    std::string text;
    text.reserve(message.size() + message.size() / 8);
    for (std::size_t at = 0; at < message.size();) {
        const char character = message[at];
        if (is_printable_ascii(character)) {
            text += character;
            ++at;
        } else if (character == '\n') {
            text += '\n';
            text += further_line_mark;
            ++at;
        } else if (static_cast<unsigned char>(character) < 0x80) {
            append_escaped(text, character);
            ++at;
        } else {
            // The loop moves on by this length, so it must be at least 1 even for an ill-formed
            // sequence.
            const json::Utf8Sequence sequence = json::utf8_sequence(message, at);
            const std::string_view bytes = message.substr(at, sequence.length);
            if (!sequence.well_formed) {
                for (const char byte : bytes) append_escaped(text, byte);
            } else if (is_control(bytes)) {
                // Four digits are enough, since `is_control` accepts nothing above U+2029.
                fmt::format_to(std::back_inserter(text), "\\u{:04x}", static_cast<std::uint32_t>(code_point(bytes)));
            } else {
                text += bytes;
            }
            at += sequence.length;
        }
    }
    return text;
}

// The base class's `clone` would give a plain spdlog logger, whose records would skip the
// `sink_it_` below.
std::shared_ptr<spdlog::logger> RecordLogger::clone(std::string logger_name) {
    auto cloned = std::make_shared<RecordLogger>(*this);
    cloned->name_ = std::move(logger_name);
    return cloned;
}

void RecordLogger::sink_it_(const spdlog::details::log_msg& message) {
    const std::string_view payload(message.payload.data(), message.payload.size());
    if (std::ranges::all_of(payload, is_printable_ascii)) return spdlog::logger::sink_it_(message);
    const std::string text = record_text(payload);
    spdlog::details::log_msg whole = message;
    // The payload is only a view, so `text` must stay alive until the base call has returned.
    // Level, time and source remain those of the original message.
    whole.payload = text;
    spdlog::logger::sink_it_(whole);
}

}  // namespace vq
