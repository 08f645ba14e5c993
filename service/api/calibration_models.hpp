#pragma once
// The bodies of the calibration routes: lane and channel switches, the eye-scan settings and the
// latency request, and the answers of the calibration queries.

#include "service/api/json/model.hpp"

#include <cstdint>
#include <vector>

namespace vq {

// A mask over the card's eight GT lanes or eight QSFP channels, bit 0 first. A request body (lanes to
// reset) and the answer of the lane and channel queries.
struct BitmapModel {
    std::uint32_t bitmap = 0;

    friend bool operator==(const BitmapModel&, const BitmapModel&) = default;
};
BOOST_DESCRIBE_STRUCT(BitmapModel, (), (bitmap))

// Switches the preamble or the calibration test pattern on or off.
struct EnableModel {
    bool enable = false;

    friend bool operator==(const EnableModel&, const EnableModel&) = default;
};
BOOST_DESCRIBE_STRUCT(EnableModel, (), (enable))

struct GtInitRequest {
    std::uint32_t bitmap = 0;
    // Accepted and carried for the clients that send them; the initialisation does not use them.
    bool lock_all_quad = false;
    bool full_reset = false;

    friend bool operator==(const GtInitRequest&, const GtInitRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(GtInitRequest, (), (bitmap, lock_all_quad, full_reset))

// One QSFP channel's transmitter: 0 to 3 are the first cage's channels, 4 to 7 the second's. The reader
// takes any 32-bit channel; the route refuses one above 7.
struct QsfpEnableRequest {
    std::uint32_t qsfp = 0;
    bool enable = false;

    friend bool operator==(const QsfpEnableRequest&, const QsfpEnableRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(QsfpEnableRequest, (), (qsfp, enable))

// One element of the eye-scan body, which is a bare JSON array of them (`EyeScanBody`).
struct EyeScanValue {
    std::uint32_t tx_port = 0;  // GT lane
    std::uint32_t diffctl = 0;
    std::uint32_t pre = 0;
    std::uint32_t post = 0;

    friend bool operator==(const EyeScanValue&, const EyeScanValue&) = default;
};
BOOST_DESCRIBE_STRUCT(EyeScanValue, (), (tx_port, diffctl, pre, post))

using EyeScanBody = std::vector<EyeScanValue>;

struct LatencyRequest {
    std::uint32_t latency = 0;

    friend bool operator==(const LatencyRequest&, const LatencyRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(LatencyRequest, (), (latency))

struct LatencyResult {
    std::uint32_t latency = 0;
    bool status = false;  // whether `latency` holds a measurement

    friend bool operator==(const LatencyResult&, const LatencyResult&) = default;
};
BOOST_DESCRIBE_STRUCT(LatencyResult, (), (latency, status))

}  // namespace vq
