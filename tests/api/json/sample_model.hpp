/*
 * Defines plain structs for the codec tests, each described to Boost.Describe so that generic code
 * can walk its members. Sample and Nested also have a defaulted operator==, so a test can write a
 * value, read it back and compare the whole in one step.
 */
#pragma once
// One member of every kind the codec handles, for the reader and writer tables.

#include "service/api/json/model.hpp"
#include "tests/support/json_models.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vq::json::testing {

struct Nested {
    std::uint32_t a{};
    std::string b;
    friend bool operator==(const Nested&, const Nested&) = default;
};
BOOST_DESCRIBE_STRUCT(Nested, (), (a, b))

struct Sample {
    bool flag{};
    std::uint8_t size{};
    std::int32_t delay_ms{};
    std::uint64_t value{};
    double ratio{};
    float level{};
    std::string name;
    std::optional<std::uint64_t> pi;
    std::optional<Nested> extra;
    std::array<std::uint16_t, 2> pair{};
    std::unordered_map<std::string, std::uint16_t> ports;
    VariableType type{};
    Nested nested;
    std::vector<Nested> list;
    std::vector<std::string> names;
    friend bool operator==(const Sample&, const Sample&) = default;
};
// A new member has to be added here too: operator== would see it, but the description would not,
// and a round trip would then come back unequal.
BOOST_DESCRIBE_STRUCT(Sample, (),
                      (flag, size, delay_ms, value, ratio, level, name, pi, extra, pair, ports, type, nested, list, names))

// The one kind of model whose key is not its member's name.
enum class ClusterState { Unknown, Initializing, Booting, Operational, Failed };
BOOST_DESCRIBE_ENUM(ClusterState, Unknown, Initializing, Booting, Operational, Failed)

struct ClusterStateContainer {
    ClusterState cluster_state{};
};
BOOST_DESCRIBE_STRUCT(ClusterStateContainer, (), (cluster_state))

}  // namespace vq::json::testing

// Has to stand before the first use of this key, and outside the testing namespace, because a
// specialisation belongs in a namespace that encloses its template.
template <>
inline constexpr std::string_view vq::json::member_key<&vq::json::testing::ClusterStateContainer::cluster_state> =
    "cluster-state";
