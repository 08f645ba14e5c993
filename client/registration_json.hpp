#pragma once
// The JSON form of a registration, as the service's stream routes read it. The writers are found by
// nlohmann-json's lookup of to_json. Every key is always written ("pi" as null when empty); a value
// outside an enumeration's table is written under the table's first name.

#include "client/export.hpp"
#include "client/registration.hpp"

#include <nlohmann/json_fwd.hpp>

namespace vq {

VELNA_EXPORT void to_json(nlohmann::json& json, StreamDirection direction);
VELNA_EXPORT void to_json(nlohmann::json& json, StreamType type);

}  // namespace vq

namespace vq::signature {

VELNA_EXPORT void to_json(nlohmann::json& json, const SignatureEntry& entry);

}  // namespace vq::signature

VELNA_EXPORT void to_json(nlohmann::json& json, const PhysicalEntry& entry);

namespace vq::stream {

VELNA_EXPORT void to_json(nlohmann::json& json, const DmaRegistration& dma);
VELNA_EXPORT void to_json(nlohmann::json& json, const StreamRegistration& registration);

}  // namespace vq::stream
