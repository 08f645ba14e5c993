/*
 * Turns a stream's registration into the JSON body that the service client posts. The writer for a
 * whole registration names its members, and the JSON library calls the overload for each nested
 * value, down to the enumerations, which name_in turns into text. Each writer replaces whatever
 * the target held, and each must stay in its argument type's namespace to be found.
 */
#include "client/registration_json.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

namespace {

// A value outside a table gets the table's first name.
template <class E, std::size_t N>
std::string_view name_in(const std::pair<E, std::string_view> (&table)[N], E value) {
    for (const auto& [known, name] : table) {
        if (known == value) return name;
    }
    return table[0].second;
}

// The first row doubles as the fallback, so reordering rows changes what an unlisted value is
// written as.
constexpr std::pair<vq::StreamDirection, std::string_view> direction_names[] = {
    {vq::StreamDirection::INCOMING, "Incoming"},
    {vq::StreamDirection::OUTGOING, "Outgoing"},
};
// An unlisted value comes out as "CPU", although a default StreamRegistration holds GPU.
constexpr std::pair<vq::StreamType, std::string_view> stream_type_names[] = {
    {vq::StreamType::CPU, "CPU"},
    {vq::StreamType::GPU, "GPU"},
};
constexpr std::pair<vq::signature::ValueType, std::string_view> value_type_names[] = {
    {vq::signature::ValueType::BOOL, "BOOL"},
    {vq::signature::ValueType::INT, "INT"},
    {vq::signature::ValueType::REAL, "REAL"},
};

}  // namespace

namespace vq {

void to_json(nlohmann::json& json, StreamDirection direction) { json = name_in(direction_names, direction); }

void to_json(nlohmann::json& json, StreamType type) { json = name_in(stream_type_names, type); }

}  // namespace vq

namespace vq::signature {

void to_json(nlohmann::json& json, const SignatureEntry& entry) {
    // An entry of INT and 4 becomes {"size":4,"type":"INT"}.
    json = nlohmann::json{{"type", name_in(value_type_names, entry.type)}, {"size", entry.size}};
}

}  // namespace vq::signature

void to_json(nlohmann::json& json, const PhysicalEntry& entry) {
    json = nlohmann::json{{"physical_address", entry.physical_address}, {"length", entry.length}};
}

namespace vq::stream {

void to_json(nlohmann::json& json, const DmaRegistration& dma) {
    // Both arms of the choice for "pi" are wrapped because a number and nullptr share no common
    // type. The test is for presence, so an address of 0 is written as 0, not null. An empty
    // buffer becomes [].
    json = nlohmann::json{{"packet_size", dma.packet_size},
                          {"allocation_size", dma.allocation_size},
                          {"buffer_size", dma.buffer_size},
                          {"buffer", dma.buffer},
                          {"pi", dma.pi ? nlohmann::json(*dma.pi) : nlohmann::json(nullptr)}};
}

void to_json(nlohmann::json& json, const StreamRegistration& registration) {
    json = nlohmann::json{{"direction", registration.direction},
                          {"dma_type", registration.dma_type},
                          {"signature", registration.signature},
                          {"dma", registration.dma}};
}

}  // namespace vq::stream
