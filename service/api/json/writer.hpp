#pragma once
// Writes a model as compact JSON straight into a string, in one pass: members in declaration order,
// empty optional members left out (key and all), enumerations by name (a value without a name as its
// number), floating point in the shortest form that reads back to the same value.

#include "service/api/json/model.hpp"
#include "service/api/json/traits.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

namespace vq::json {

// A JSON string: quotation marks, the escapes JSON requires, well-formed UTF-8 unchanged and each
// ill-formed sequence (its maximal subpart) as the escape of U+FFFD, so that the answer is valid UTF-8.
void write_string(std::string& out, std::string_view text);

// Positional notation for decimal exponents -4 to 6 (31.5, 0.0001, 330), else scientific with a
// capital E and no "+" (1.5E-5, 1E7); NaN and the infinities as null.
void write_float(std::string& out, float value);
void write_float(std::string& out, double value);

template <Integer I>
void write_integer(std::string& out, I value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

template <class T>
void write_value(std::string& out, const T& value);

namespace detail {

template <DescribedStruct T>
void write_object(std::string& out, const T& value) {
    out += '{';
    bool first = true;
    boost::mp11::mp_for_each<members_of<T>>([&](auto descriptor) {
        using D = decltype(descriptor);
        const auto& member = value.*D::pointer;
        if constexpr (Optional<std::remove_cvref_t<decltype(member)>>) {
            if (!member) return;
        }
        if (!first) out += ',';
        first = false;
        out += '"';
        out += key_of<D>();
        out += "\":";
        if constexpr (HasMemberWriter<D::pointer>) {
            MemberWriter<D::pointer>::write(out, member);
        } else {
            write_value(out, member);
        }
    });
    out += '}';
}

template <StringMap M>
void write_map(std::string& out, const M& map) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_value(out, value);
    }
    out += '}';
}

template <class Range>
void write_array(std::string& out, const Range& elements) {
    out += '[';
    bool first = true;
    for (const auto& element : elements) {
        if (!first) out += ',';
        first = false;
        write_value(out, element);
    }
    out += ']';
}

}  // namespace detail

template <class T>
void write_value(std::string& out, const T& value) {
    if constexpr (std::same_as<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (Integer<T>) {
        write_integer(out, value);
    } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
        write_float(out, value);
    } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
        write_string(out, value);
    } else if constexpr (DescribedEnum<T>) {
        const std::string_view name = enum_json_name(value);
        if (name.empty()) {
            write_integer(out, static_cast<std::underlying_type_t<T>>(value));
        } else {
            write_string(out, name);
        }
    } else if constexpr (Optional<T>) {
        // Only an optional member is left out; elsewhere an empty one has to hold its place.
        if (value) {
            write_value(out, *value);
        } else {
            out += "null";
        }
    } else if constexpr (DescribedStruct<T>) {
        detail::write_object(out, value);
    } else if constexpr (StringMap<T>) {
        detail::write_map(out, value);
    } else if constexpr (Vector<T> || FixedArray<T>) {
        detail::write_array(out, value);
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type: describe it with Boost.Describe");
    }
}

// Appends the JSON text of `value` to `out`.
template <class T>
void write_json(const T& value, std::string& out) {
    write_value(out, value);
}

template <class T>
std::string write_json(const T& value) {
    std::string out;
    write_value(out, value);
    return out;
}

}  // namespace vq::json
