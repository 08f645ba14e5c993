#pragma once
// A card's operating state, the cluster state its DOV side reports, the versions read from it at
// start and the two words of a debug receive flow.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include <cstdint>
#include <string>

namespace vq {

enum class VelnaState : std::uint32_t {
    Unknown = 0,
    NonOperational = 1,
    Calibrating = 2,
    Operational = 3,
    Error = 4,
    UnrecoverableError = 5,
};
BOOST_DESCRIBE_ENUM(VelnaState, Unknown, NonOperational, Calibrating, Operational, Error, UnrecoverableError)

enum class ClusterState : std::uint32_t {
    Unknown = 0,
    Initializing = 1,
    Booting = 2,
    Operational = 3,
    Failed = 4,
};
BOOST_DESCRIBE_ENUM(ClusterState, Unknown, Initializing, Booting, Operational, Failed)

// Read once, when the card's device object is built.
struct DeviceVersions {
    std::string bitfile;
    std::string pll;
    std::string pcb;

    friend bool operator==(const DeviceVersions&, const DeviceVersions&) = default;
};
BOOST_DESCRIBE_STRUCT(DeviceVersions, (), (bitfile, pll, pcb))

struct FlowReceiveResponse {
    std::uint32_t start_of_packet = 0;
    std::uint32_t end_of_packet = 0;

    friend bool operator==(const FlowReceiveResponse&, const FlowReceiveResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(FlowReceiveResponse, (), (start_of_packet, end_of_packet))

}  // namespace vq
