#pragma once
// The answers of the information and health routes: the installation's versions and its cards, each
// card's state, and the stream health list. The client libraries read the information answer for the
// cards' serials and device indexes, so its keys are a wire format between the two.

#include "service/api/json/model.hpp"
#include "service/device/device_state.hpp"
#include "service/hal/qsfp_status.hpp"
#include "service/stream/stream_types.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq {

struct Versions {
    std::string sdk{};  // of the client library found at run time, or a text beginning "Unknown ("
    std::string driver{};
    std::string service{};

    friend bool operator==(const Versions&, const Versions&) = default;
};
BOOST_DESCRIBE_STRUCT(Versions, (), (sdk, driver, service))

struct DeviceInformation {
    std::string serial{};
    std::int32_t device_index = 0;  // N of the card's node "/dev/velnaN"
    DeviceVersions versions{};
    std::array<std::string, 8> mac_addresses{};  // index 0 first, always all eight

    friend bool operator==(const DeviceInformation&, const DeviceInformation&) = default;
};
BOOST_DESCRIBE_STRUCT(DeviceInformation, (), (serial, device_index, versions, mac_addresses))

struct VelnaInformation {
    Versions versions{};
    std::vector<DeviceInformation> devices{};  // [] when the service found no card

    friend bool operator==(const VelnaInformation&, const VelnaInformation&) = default;
};
BOOST_DESCRIBE_STRUCT(VelnaInformation, (), (versions, devices))

struct VelnaStatus {
    VelnaState state{};
    std::string serial{};
    // The card's error reason; only the single-card query fills it, and an empty one is left out.
    std::optional<std::string> message{};

    friend bool operator==(const VelnaStatus&, const VelnaStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(VelnaStatus, (), (state, serial, message))

struct StreamStatus {
    std::int32_t port = 0;
    DmaType type{};

    friend bool operator==(const StreamStatus&, const StreamStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(StreamStatus, (), (port, type))

// The two QSFP cages of a card: channels 0 to 3 first, then 4 to 7.
using QsfpStatusPair = std::array<QsfpStatus, 2>;

}  // namespace vq
