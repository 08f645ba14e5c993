#pragma once
// What a failed read reports (the kind of failure, the byte offset at which reading stopped and an
// optional extra message) and the text that error answers carry for it.

#include <boost/describe/enum.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vq::json {

// The enumerator names are the error names that clients see in a 400 answer; keep them as written.
enum class ErrorCode {
    none,
    no_read_input,
    expected_brace,
    expected_bracket,
    expected_quote,
    expected_colon,
    expected_comma,
    unknown_key,
    parse_number_failure,
    unexpected_enum,
    expected_true_or_false,
    syntax_error,
    unexpected_end,
    invalid_escape,
    unicode_escape_conversion_failure,
    invalid_utf8,
    exceeded_static_array_size,
    exceeded_max_recursive_depth,
};
BOOST_DESCRIBE_ENUM(ErrorCode, none, no_read_input, expected_brace, expected_bracket, expected_quote,
                    expected_colon, expected_comma, unknown_key, parse_number_failure, unexpected_enum,
                    expected_true_or_false, syntax_error, unexpected_end, invalid_escape,
                    unicode_escape_conversion_failure, invalid_utf8, exceeded_static_array_size,
                    exceeded_max_recursive_depth)

struct ErrorContext {
    ErrorCode code = ErrorCode::none;
    std::size_t offset = 0;  // bytes from the start of the body
    std::string message;     // extra text after the error name; empty for most errors

    explicit operator bool() const noexcept { return code != ErrorCode::none; }
};

std::string_view error_name(ErrorCode code) noexcept;

// The error placed in the body: "line:column: name", the offending line (cut to 64 characters around
// the error when longer, never inside a multi-byte character) and a caret under the error; or
// "index N: name" when the offset lies at or past the end of the body or on an empty line. The extra
// message, if any, follows after a blank.
std::string format_error(const ErrorContext& error, std::string_view body);

// The error without a body to point into (a failed write): the name and the extra message.
std::string format_error(const ErrorContext& error);

}  // namespace vq::json
