#pragma once
// What a JSON model includes. A model is a plain struct described with BOOST_DESCRIBE_STRUCT (its
// enumerations with BOOST_DESCRIBE_ENUM); the reader and writer take its keys, their order and the
// enumeration names from those descriptions. Three hooks cover what the descriptions cannot say,
// each declared in the model's header right after the model, before any read or write of it:
//
//   A key that is not the member's name:
//     template <> inline constexpr std::string_view vq::json::member_key<&Model::member> = "other-key";
//
//   JSON names of an enumeration that differ from its enumerator names (one per enumerator, in
//   declaration order; log lines keep the enumerator names):
//     template <> struct vq::json::EnumNames<Direction> {
//         static constexpr std::array<std::string_view, 2> names{"Incoming", "Outgoing"};
//     };
//
//   A member written in a form of its own (it is then never read):
//     template <> struct vq::json::MemberWriter<&Model::member> {
//         static void write(std::string& out, const MemberType& value);  // appends one JSON value
//     };

#include "service/base/enum_names.hpp"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vq::json {

template <auto Member>
inline constexpr std::string_view member_key{};

template <class E>
struct EnumNames {};

template <auto Member>
struct MemberWriter {};

template <auto Member>
concept HasMemberWriter = requires { &MemberWriter<Member>::write; };

// The key of a member descriptor D: its hook, else the member's name.
template <class D>
constexpr std::string_view key_of() noexcept {
    if constexpr (!member_key<D::pointer>.empty()) {
        return member_key<D::pointer>;
    } else {
        return D::name;
    }
}

template <class E>
concept HasEnumNames = requires { EnumNames<E>::names; };

// The JSON name of an enumeration value, or the empty text for a value without a name.
template <DescribedEnum E>
constexpr std::string_view enum_json_name(E value) noexcept {
    if constexpr (HasEnumNames<E>) {
        using Enumerators = boost::describe::describe_enumerators<E>;
        static_assert(EnumNames<E>::names.size() == boost::mp11::mp_size<Enumerators>::value,
                      "one JSON name per enumerator");
        std::string_view name;
        std::size_t index = 0;
        boost::mp11::mp_for_each<Enumerators>([&](auto descriptor) {
            if (name.empty() && descriptor.value == value) name = EnumNames<E>::names[index];
            ++index;
        });
        return name;
    } else {
        return enum_name(value);
    }
}

template <DescribedEnum E>
constexpr std::optional<E> enum_from_json_name(std::string_view name) noexcept {
    if constexpr (HasEnumNames<E>) {
        std::optional<E> found;
        std::size_t index = 0;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto descriptor) {
            if (!found && name == EnumNames<E>::names[index]) found = descriptor.value;
            ++index;
        });
        return found;
    } else {
        return enum_from_name<E>(name);
    }
}

}  // namespace vq::json
