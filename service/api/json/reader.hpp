#pragma once
// Reads a JSON body into a model. The model is read into as it is: a key the body leaves out keeps the
// member's value (so a caller value-initialises the model first), a key given twice is read twice, an
// object value is read into the member's current value (so a repeated map entry or nested object
// keeps what the second occurrence does not name), an array replaces the member's elements, and text
// after the top-level value is not examined. Any key the model does not have is an error, at any
// depth. Nothing is ever skipped, so only a model that contains itself can be read as deep as the body
// goes; objects and arrays nested deeper than `Reader::max_depth` are an error whatever the model, so
// that no body can exhaust the stack.

#include "service/api/json/error_context.hpp"
#include "service/api/json/model.hpp"
#include "service/api/json/traits.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vq::json {

// A cursor over the body that keeps the first error. Every read function returns false once it has
// failed and leaves the error in place.
class Reader {
public:
    // Objects and arrays open at once, the top-level value's included.
    static constexpr std::size_t max_depth = 256;

    explicit Reader(std::string_view body) noexcept : body_(body) {}

    ErrorContext take_error() noexcept { return std::move(error_); }

    bool at_end() const noexcept { return position_ >= body_.size(); }
    bool next_is(char c) const noexcept { return position_ < body_.size() && body_[position_] == c; }

    void skip_whitespace() noexcept {
        while (position_ < body_.size()) {
            const char c = body_[position_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++position_;
        }
    }

    bool fail(ErrorCode code) noexcept { return fail_at(code, position_); }
    bool fail_at(ErrorCode code, std::size_t offset) noexcept {
        error_.code = code;
        error_.offset = offset;
        return false;
    }

    // '{' or '[' and the blanks after it; `empty` when the closing character follows at once. Fails
    // with exceeded_max_recursive_depth at the opening character one level too deep.
    bool open(char opening, char closing, ErrorCode otherwise, bool& empty) noexcept;
    // After a member or an element: ',' (then `more`) or the closing character.
    bool next_item(char closing, ErrorCode otherwise, bool& more) noexcept;
    bool expect_colon() noexcept;

    // A JSON string with its escapes decoded. `text` views the body when the string holds no escape,
    // else `scratch`. `start` is the offset of the string's first character, after the quote.
    bool read_string(std::string_view& text, std::string& scratch, std::size_t& start);
    bool read_string(std::string& out);
    bool read_bool(bool& out) noexcept;
    // At "n" where null is allowed: consumes null, or fails with syntax_error.
    bool read_null() noexcept;
    bool at_null() const noexcept { return next_is('n'); }

    template <Integer I>
    bool read_integer(I& out) noexcept {
        bool negative = false;
        std::uint64_t magnitude = 0;
        constexpr auto positive_limit = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
        if constexpr (std::is_signed_v<I>) {
            if (!read_integer(true, positive_limit, positive_limit + 1, negative, magnitude)) return false;
            out = negative ? static_cast<I>(-static_cast<std::int64_t>(magnitude - 1) - 1) : static_cast<I>(magnitude);
        } else {
            if (!read_integer(false, positive_limit, 0, negative, magnitude)) return false;
            out = static_cast<I>(magnitude);
        }
        return true;
    }
    bool read_float(float& out) noexcept;
    bool read_float(double& out) noexcept;

private:
    bool read_integer(bool allow_negative, std::uint64_t positive_limit, std::uint64_t negative_limit,
                      bool& negative, std::uint64_t& magnitude) noexcept;
    template <class F>
    bool read_floating(F& out) noexcept;
    bool decode_string(std::size_t start, std::string& out);
    bool decode_escape(std::string& out);

    std::string_view body_;
    std::size_t position_ = 0;
    std::size_t depth_ = 0;
    ErrorContext error_;
};

template <class T>
bool read_value(Reader& reader, T& value);

namespace detail {

template <DescribedStruct T>
bool read_object(Reader& reader, T& value) {
    bool empty = false;
    if (!reader.open('{', '}', ErrorCode::expected_brace, empty)) return false;
    if (empty) return true;
    std::string scratch;
    for (bool more = true; more;) {
        std::string_view key;
        std::size_t key_offset = 0;
        if (!reader.read_string(key, scratch, key_offset)) return false;
        bool found = false;
        bool read = false;
        boost::mp11::mp_for_each<members_of<T>>([&](auto descriptor) {
            using D = decltype(descriptor);
            static_assert(!HasMemberWriter<D::pointer>, "a member written in a form of its own is never read");
            if (!found && key == key_of<D>()) {
                found = true;
                reader.skip_whitespace();
                if (!reader.expect_colon()) return;
                reader.skip_whitespace();
                read = read_value(reader, value.*D::pointer);
            }
        });
        if (!found) return reader.fail_at(ErrorCode::unknown_key, key_offset);
        if (!read || !reader.next_item('}', ErrorCode::expected_comma, more)) return false;
    }
    return true;
}

template <StringMap M>
bool read_map(Reader& reader, M& map) {
    bool empty = false;
    if (!reader.open('{', '}', ErrorCode::expected_brace, empty)) return false;
    if (empty) return true;
    for (bool more = true; more;) {
        std::string key;
        if (!reader.read_string(key)) return false;
        reader.skip_whitespace();
        if (!reader.expect_colon()) return false;
        reader.skip_whitespace();
        // A name given twice is read again into the same entry.
        auto entry = map.try_emplace(std::move(key)).first;
        if (!read_value(reader, entry->second) || !reader.next_item('}', ErrorCode::expected_comma, more)) {
            return false;
        }
    }
    return true;
}

template <Vector V>
bool read_vector(Reader& reader, V& elements) {
    elements.clear();
    bool empty = false;
    if (!reader.open('[', ']', ErrorCode::expected_bracket, empty)) return false;
    if (empty) return true;
    for (bool more = true; more;) {
        if (!read_value(reader, elements.emplace_back()) ||
            !reader.next_item(']', ErrorCode::expected_bracket, more)) {
            return false;
        }
    }
    return true;
}

template <FixedArray A>
bool read_array(Reader& reader, A& elements) {
    elements.fill(typename A::value_type{});
    bool empty = false;
    if (!reader.open('[', ']', ErrorCode::expected_bracket, empty)) return false;
    if (empty) return true;
    std::size_t index = 0;
    for (bool more = true; more; ++index) {
        if (index == elements.size()) return reader.fail(ErrorCode::exceeded_static_array_size);
        if (!read_value(reader, elements[index]) || !reader.next_item(']', ErrorCode::expected_bracket, more)) {
            return false;
        }
    }
    return true;
}

template <DescribedEnum E>
bool read_enum(Reader& reader, E& value) {
    std::string_view name;
    std::string scratch;
    std::size_t start = 0;
    if (!reader.read_string(name, scratch, start)) return false;
    const auto found = enum_from_json_name<E>(name);
    if (!found) return reader.fail_at(ErrorCode::unexpected_enum, start);
    value = *found;
    return true;
}

}  // namespace detail

// Reads one value at the reader's position (blanks before it already skipped).
template <class T>
bool read_value(Reader& reader, T& value) {
    if constexpr (std::same_as<T, bool>) {
        return reader.read_bool(value);
    } else if constexpr (Integer<T>) {
        return reader.read_integer(value);
    } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
        return reader.read_float(value);
    } else if constexpr (std::same_as<T, std::string>) {
        return reader.read_string(value);
    } else if constexpr (DescribedEnum<T>) {
        return detail::read_enum(reader, value);
    } else if constexpr (Optional<T>) {
        if (reader.at_null()) {
            if (!reader.read_null()) return false;
            value.reset();
            return true;
        }
        if (!value) value.emplace();
        return read_value(reader, *value);
    } else if constexpr (DescribedStruct<T>) {
        return detail::read_object(reader, value);
    } else if constexpr (StringMap<T>) {
        return detail::read_map(reader, value);
    } else if constexpr (Vector<T>) {
        return detail::read_vector(reader, value);
    } else if constexpr (FixedArray<T>) {
        return detail::read_array(reader, value);
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type: describe it with Boost.Describe");
    }
}

// Reads `body` into `value`; the result is the first error, or ErrorCode::none.
template <class T>
ErrorContext read_json(T& value, std::string_view body) {
    if (body.empty()) return ErrorContext{.code = ErrorCode::no_read_input, .offset = 0, .message = {}};
    Reader reader(body);
    reader.skip_whitespace();
    read_value(reader, value);
    return reader.take_error();
}

}  // namespace vq::json
