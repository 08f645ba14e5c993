#pragma once
// The bodies of the control and cluster routes: an FPGA reset, a pairing request and the cluster
// state that the DOV side reports.

#include "service/api/json/model.hpp"
#include "service/device/device_state.hpp"
#include "service/base/error.hpp"
#include "service/hal/flash_type.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

struct ResetRequest {
    FlashType type{};  // the image the FPGA reboots from
    // Signed, as clients send it; `reset_delay_ms` turns it into the operations' unsigned delay.
    std::int32_t delay_ms = 0;

    friend bool operator==(const ResetRequest&, const ResetRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(ResetRequest, (), (type, delay_ms))

// A reset request whose delay is negative. Converted as it stands, -1 would ask the card for a reboot
// in about 49 days, so it is refused before any card is touched.
class InvalidResetDelayError : public VqError {
public:
    explicit InvalidResetDelayError(std::int32_t delay_ms);
    ErrorType get_error_type() const override;
    std::string get_error_title() const override;
    int get_status() const override;
};

// The delay to hand to the reset operations; throws InvalidResetDelayError (400) for a negative one.
std::uint32_t reset_delay_ms(const ResetRequest& request);

// A peer of the cluster. No operation reads it; a body that leaves "port" out reads as port 0.
struct ConnectionInformation {
    std::string ip{};
    std::int32_t port = 0;

    friend bool operator==(const ConnectionInformation&, const ConnectionInformation&) = default;
};
BOOST_DESCRIBE_STRUCT(ConnectionInformation, (), (ip, port))

struct ClusterInformation {
    std::string name{};  // the only member the pairing uses
    ConnectionInformation gw{};
    ConnectionInformation cpm{};

    friend bool operator==(const ClusterInformation&, const ClusterInformation&) = default;
};
BOOST_DESCRIBE_STRUCT(ClusterInformation, (), (name, gw, cpm))

// The cluster state that the DOV side reports, under the key "cluster-state".
struct ClusterStateContainer {
    ClusterState cluster_state{};

    friend bool operator==(const ClusterStateContainer&, const ClusterStateContainer&) = default;
};
BOOST_DESCRIBE_STRUCT(ClusterStateContainer, (), (cluster_state))

}  // namespace vq

template <>
inline constexpr std::string_view vq::json::member_key<&vq::ClusterStateContainer::cluster_state> = "cluster-state";
