/*
 * Does the work behind the reader's cursor: brackets and separators, strings with their escapes,
 * literals and numbers, each taken from the body at `position_`. The templates in the header drive
 * it: `open` starts an object or array, the values are read, and `next_item` after each one
 * decides whether another follows. `position_` moves past what was consumed, and `depth_` counts
 * the non-empty containers still open. A failure records a code and an offset and returns false.
 * Callers must then stop, because a later failure would overwrite the recorded one.
 */
#include "service/api/json/reader.hpp"

#include "service/api/json/utf8.hpp"

#include <charconv>
#include <system_error>

namespace vq::json {
namespace {

// Compares characters directly, so neither the locale nor a negative `char` matters, as both would
// with std::isdigit.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Picks the sequence length by the size of the code point, then spreads its bits six at a time
// over the trailing bytes. U+20AC takes three bytes: E2 82 AC. Surrogates are not checked here, so
// the caller must have combined or refused them.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Four hexadecimal digits at `at`.
bool read_hex4(std::string_view text, std::size_t at, char32_t& value) noexcept {
    // Checked before any byte is read, so an escape cut off by the end of the body fails instead
    // of reading past it.
    if (at + 4 > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = text[at + i];
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<char32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<char32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<char32_t>(c - 'A' + 10);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

bool Reader::open(char opening, char closing, ErrorCode otherwise, bool& empty) noexcept {
    if (!next_is(opening)) return fail(otherwise);
    // With 256 containers open, the next opening character is refused, even when it would start an
    // empty one.
    if (depth_ == max_depth) return fail(ErrorCode::exceeded_max_recursive_depth);
    ++position_;
    skip_whitespace();
    empty = next_is(closing);
    // An empty container is closed right here and never counted, since its caller returns without
    // the `next_item` call that would lower `depth_` again.
    if (empty) {
        ++position_;
    } else {
        ++depth_;
    }
    return true;
}

// Called after a value. A comma leaves the cursor on the next item, and the closing character
// undoes the `++depth_` of `open`. A comma before the closing character, as in `[1,]`, passes here
// and is left for the next key or value read to refuse.
bool Reader::next_item(char closing, ErrorCode otherwise, bool& more) noexcept {
    skip_whitespace();
    if (next_is(',')) {
        ++position_;
        skip_whitespace();
        // Reports a body that stops after a comma as ended, rather than as a missing quote or
        // value at the same place.
        if (at_end()) return fail(ErrorCode::unexpected_end);
        more = true;
        return true;
    }
    if (next_is(closing)) {
        ++position_;
        --depth_;
        more = false;
        return true;
    }
    return fail(otherwise);
}

bool Reader::expect_colon() noexcept {
    if (!next_is(':')) return fail(ErrorCode::expected_colon);
    ++position_;
    return true;
}

// Scans without copying for as long as no escape turns up. The resulting view therefore lasts only
// as long as the body or, after an escape, until `scratch` changes.
bool Reader::read_string(std::string_view& text, std::string& scratch, std::size_t& start) {
    if (!next_is('"')) return fail(ErrorCode::expected_quote);
    start = ++position_;
    while (position_ < body_.size()) {
        const auto c = static_cast<unsigned char>(body_[position_]);
        if (c == '"') {
            text = body_.substr(start, position_ - start);
            ++position_;
            return true;
        }
        if (c == '\\') {
            // The first escape ends the copy-free path: the plain text before it goes into
            // `scratch`, replacing what an earlier string left there, and decoding resumes at the
            // backslash.
            scratch.assign(body_.substr(start, position_ - start));
            if (!decode_string(position_, scratch)) return false;
            text = scratch;
            return true;
        }
        // JSON allows control characters in a string only as escapes, so a raw line break or tab
        // ends the read here.
        if (c < 0x20) return fail(ErrorCode::syntax_error);
        if (c < 0x80) {
            ++position_;
        } else {
            // Steps over the whole sequence at once, so an invalid_utf8 error points at its first
            // byte.
            const Utf8Sequence sequence = utf8_sequence(body_, position_);
            if (!sequence.well_formed) return fail(ErrorCode::invalid_utf8);
            position_ += sequence.length;
        }
    }
    return fail(ErrorCode::unexpected_end);
}

bool Reader::read_string(std::string& out) {
    std::string_view text;
    std::size_t start = 0;
    if (!read_string(text, out, start)) return false;
    // After an escape, `text` already views `out` and nothing is left to copy. Otherwise it views
    // the body and replaces the old contents, also when the string is empty.
    if (text.data() != out.data()) out.assign(text);
    return true;
}

// The rest of a string from `from` (inside it, past its quote) to its closing quote, appended to `out`.
bool Reader::decode_string(std::size_t from, std::string& out) {
    position_ = from;
    while (position_ < body_.size()) {
        const auto c = static_cast<unsigned char>(body_[position_]);
        if (c == '"') {
            ++position_;
            return true;
        }
        if (c == '\\') {
            if (!decode_escape(out)) return false;
            continue;
        }
        if (c < 0x20) return fail(ErrorCode::syntax_error);
        std::size_t length = 1;
        if (c >= 0x80) {
            const Utf8Sequence sequence = utf8_sequence(body_, position_);
            if (!sequence.well_formed) return fail(ErrorCode::invalid_utf8);
            length = sequence.length;
        }
        out.append(body_.substr(position_, length));
        position_ += length;
    }
    return fail(ErrorCode::unexpected_end);
}

bool Reader::decode_escape(std::string& out) {
    const std::size_t backslash = position_;
    if (backslash + 1 >= body_.size()) return fail_at(ErrorCode::unexpected_end, body_.size());
    const char kind = body_[backslash + 1];
    // Moves past the backslash and its letter up front, so the simple escapes can return at once.
    // Errors below name the backslash's offset instead of the cursor.
    position_ = backslash + 2;
    switch (kind) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return fail_at(ErrorCode::invalid_escape, backslash);
    }
    char32_t unit = 0;
    if (!read_hex4(body_, position_, unit)) return fail_at(ErrorCode::unicode_escape_conversion_failure, backslash);
    position_ += 4;
    // A low surrogate that comes first has no high one to pair with and stands for no character.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at(ErrorCode::unicode_escape_conversion_failure, backslash);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate counts only with the low surrogate right after it.
        char32_t low = 0;
        // The length test must come first, as it guards the two direct reads after it; `read_hex4`
        // checks the bounds of its own digits.
        if (position_ + 2 > body_.size() || body_[position_] != '\\' || body_[position_ + 1] != 'u' ||
            !read_hex4(body_, position_ + 2, low) || low < 0xDC00 || low > 0xDFFF) {
            return fail_at(ErrorCode::unicode_escape_conversion_failure, backslash);
        }
        position_ += 6;
        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, which is
        // U+1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
}

bool Reader::read_bool(bool& out) noexcept {
    // Only the prefix is compared. In `truex` the `x` stays unread, and inside a container
    // `next_item` then refuses it.
    const std::string_view rest = body_.substr(position_);
    if (rest.starts_with("true")) {
        out = true;
        position_ += 4;
        return true;
    }
    if (rest.starts_with("false")) {
        out = false;
        position_ += 5;
        return true;
    }
    return fail(ErrorCode::expected_true_or_false);
}

bool Reader::read_null() noexcept {
    if (!body_.substr(position_).starts_with("null")) return fail(ErrorCode::syntax_error);
    position_ += 4;
    return true;
}

// An integer: no fraction, no leading zero, a sign only where allowed, an exponent only when
// non-negative and the result fits. Failures point at the number's first character.
bool Reader::read_integer(bool allow_negative, std::uint64_t positive_limit, std::uint64_t negative_limit,
                          bool& negative, std::uint64_t& magnitude) noexcept {
    const std::size_t start = position_;
    const auto failure = [&] { return fail_at(ErrorCode::parse_number_failure, start); };
    negative = next_is('-');
    if (negative) {
        if (!allow_negative) return failure();
        ++position_;
    }
    if (at_end() || !is_digit(body_[position_])) return failure();
    magnitude = 0;
    if (body_[position_] == '0') {
        ++position_;
        if (!at_end() && is_digit(body_[position_])) return failure();
    } else {
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        for (; !at_end() && is_digit(body_[position_]); ++position_) {
            const auto digit = static_cast<std::uint64_t>(body_[position_] - '0');
            // Tests before multiplying, so the sum cannot wrap. At 1844674407370955161 a further 5
            // gives exactly the 64-bit maximum, while a 6 is refused.
            if (magnitude > (max - digit) / 10) return failure();
            magnitude = magnitude * 10 + digit;
        }
    }
    if (next_is('.')) return failure();
    if (next_is('e') || next_is('E')) {
        ++position_;
        if (next_is('+')) {
            ++position_;
        } else if (next_is('-')) {
            return failure();
        }
        if (at_end() || !is_digit(body_[position_])) return failure();
        // Capped: twenty powers of ten already overflow any magnitude but zero.
        unsigned exponent = 0;
        for (; !at_end() && is_digit(body_[position_]); ++position_) {
            // Further digits are still consumed but no longer counted, which keeps `exponent` at
            // 999 or below however long the text is.
            if (exponent < 100) exponent = exponent * 10 + static_cast<unsigned>(body_[position_] - '0');
        }
        // Applies the exponent in whole steps, so `12e3` becomes 12000. Zero skips the loop, which
        // makes `0e999` a valid zero.
        for (; magnitude != 0 && exponent > 0; --exponent) {
            if (magnitude > std::numeric_limits<std::uint64_t>::max() / 10) return failure();
            magnitude *= 10;
        }
    }
    // The negative limit is one larger for signed types: an 8-bit integer takes -128 but not 128.
    if (magnitude > (negative ? negative_limit : positive_limit)) return failure();
    return true;
}

// Walks the number by JSON's grammar first and converts afterwards, because std::from_chars alone
// would also take forms such as `inf`, `nan` or `01`.
template <class F>
bool Reader::read_floating(F& out) noexcept {
    const std::size_t start = position_;
    const auto failure = [&] { return fail_at(ErrorCode::parse_number_failure, start); };
    const auto digits = [&] {
        const std::size_t first = position_;
        while (!at_end() && is_digit(body_[position_])) ++position_;
        // The count lets callers insist on at least one digit, which refuses `1.` and `1e`.
        return position_ - first;
    };
    if (next_is('-')) ++position_;
    if (next_is('0')) {
        ++position_;
        if (!at_end() && is_digit(body_[position_])) return failure();
    } else if (digits() == 0) {
        return failure();
    }
    if (next_is('.')) {
        ++position_;
        if (digits() == 0) return failure();
    }
    if (next_is('e') || next_is('E')) {
        ++position_;
        if (next_is('+') || next_is('-')) ++position_;
        if (digits() == 0) return failure();
    }
    const char* first = body_.data() + start;
    const char* last = body_.data() + position_;
    const auto [end, error] = std::from_chars(first, last, out);
    // A value outside the range of `F`, such as `1e999`, is an error here and leaves `out`
    // unchanged.
    if (error != std::errc{} || end != last) return failure();
    return true;
}

bool Reader::read_float(float& out) noexcept { return read_floating(out); }
bool Reader::read_float(double& out) noexcept { return read_floating(out); }

}  // namespace vq::json
