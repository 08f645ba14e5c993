#pragma once
// One name table per enumeration, taken from its Boost.Describe descriptor, so that log lines, JSON
// bodies and dumps all spell an enumerator the same way.

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

#include <optional>
#include <string_view>
#include <type_traits>

namespace vq {

template <class E>
concept DescribedEnum = std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value;

// The enumerator's name, or the empty text for a value that has none.
template <DescribedEnum E>
constexpr std::string_view enum_name(E value) noexcept {
    std::string_view name;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto descriptor) {
        if (name.empty() && descriptor.value == value) {
            name = descriptor.name;
        }
    });
    return name;
}

// The value whose enumerator name is exactly `name`.
template <DescribedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) noexcept {
    std::optional<E> found;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto descriptor) {
        if (!found && name == descriptor.name) {
            found = descriptor.value;
        }
    });
    return found;
}

}  // namespace vq
